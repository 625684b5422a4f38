// Encoding and decoding of data-model values in TLV: integers, enums, booleans, strings, byte
// strings, nullable values, and structures of context-tagged fields.
#pragma once

#include <cstdint>
#include <type_traits>

#include "matter/app/data-model/Nullable.h"
#include "matter/core/TLV.h"
#include "matter/support/CodeUtils.h"

namespace chip::app::DataModel {

template <typename T>
CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag, const T& value) {
    if constexpr (std::is_enum_v<T>) {
        return writer.Put(tag, static_cast<std::underlying_type_t<T>>(value));
    } else {
        return writer.Put(tag, value);
    }
}

template <typename T>
CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag, const Nullable<T>& value) {
    return value.IsNull() ? writer.PutNull(tag) : Encode(writer, tag, value.Value());
}

template <typename T>
CHIP_ERROR Decode(TLV::TLVReader& reader, T& value) {
    if constexpr (std::is_enum_v<T>) {
        std::underlying_type_t<T> raw{};
        ReturnErrorOnFailure(reader.Get(raw));
        value = static_cast<T>(raw);
        return CHIP_NO_ERROR;
    } else {
        return reader.Get(value);
    }
}

template <typename T>
CHIP_ERROR Decode(TLV::TLVReader& reader, Nullable<T>& value) {
    if (reader.GetType() == TLV::kTLVType_Null) {
        value.SetNull();
        return CHIP_NO_ERROR;
    }
    T inner{};
    ReturnErrorOnFailure(Decode(reader, inner));
    value.SetNonNull(inner);
    return CHIP_NO_ERROR;
}

// Walks the fields of the structure the reader is on: `onField(tagNumber, reader)` for each
// context-tagged field (others are skipped), then leaves the structure.
template <typename OnField>
CHIP_ERROR DecodeStructFields(TLV::TLVReader& reader, OnField&& onField) {
    VerifyOrReturnError(reader.GetType() == TLV::kTLVType_Structure, CHIP_ERROR_WRONG_TLV_TYPE);
    TLV::TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (!TLV::IsContextTag(reader.GetTag())) {
            continue;
        }
        ReturnErrorOnFailure(
            onField(static_cast<uint8_t>(TLV::TagNumFromTag(reader.GetTag())), reader));
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return reader.ExitContainer(outer);
}

// A command without fields.
struct EmptyFields {
    CHIP_ERROR Decode(TLV::TLVReader& reader) {
        return DecodeStructFields(reader, [](uint8_t, TLV::TLVReader&) { return CHIP_NO_ERROR; });
    }
    CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag) const {
        TLV::TLVType outer;
        ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_Structure, outer));
        return writer.EndContainer(outer);
    }
};

}  // namespace chip::app::DataModel
