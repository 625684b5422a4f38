#include "protocols/secure_channel/secure_channel.h"

#include "transport/wire.h"

namespace matter_net::secure_channel {

size_t StatusReport::Encode(uint8_t out[kLength]) const {
    WireWriter writer(chip::MutableByteSpan(out, kLength));
    writer.U16(generalCode).U32(protocolId).U16(protocolCode);
    return writer.Length();
}

CHIP_ERROR StatusReport::Decode(chip::ByteSpan in) {
    WireReader reader(in);
    generalCode = reader.U16();
    protocolId = reader.U32();
    protocolCode = reader.U16();
    return reader.Ok() ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_MESSAGE_LENGTH;
}

}  // namespace matter_net::secure_channel
