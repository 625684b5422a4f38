// The record registry: a process-wide map from a name to one object. A service creates its record
// once it is ready; others open it by name and block until it exists, so services can start in
// any order. Records live for ever.
#pragma once

#include <cstdint>

// Called once by teko_init, before the kernel starts.
void teko_record_init();
// A name can be created once; wakes every thread waiting to open it.
void teko_record_create(const char* name, void* data);
// Blocks up to `timeout` ticks for the record; null when it did not appear in time.
void* teko_record_open_ex(const char* name, uint32_t timeout);
void* teko_record_open(const char* name);
void teko_record_close(const char* name);
