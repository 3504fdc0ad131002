#pragma once

// Control interface of libKVREncoder.so for tests: what the library reports about itself,
// failures to inject, and what the program pushed into it. The settings are process-wide
// and read at every export call, so a change shows in the next GetKVREncoderInfo,
// CheckKVRVersion or CreateKVREncoder.
//
// People can drive a running program: when KVR_SIM_CONTROL names a path, the library makes
// a FIFO there (mode 0600) while an encoder exists and executes each line written to it
// with Execute (for example: echo "status" > "$KVR_SIM_CONTROL").

#include "KVREncoder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KVR::Simulation
{

// The library's defaults: version answer 256, the full record size, the codecs "H.264" and
// "MPEG-4 Part 2" (60 frames per second each), the ring memory sized by the caller,
// creation and writing working, no frames counted.
KVR_API void Reset();

// What CheckKVRVersion answers.
KVR_API void SetVersionAnswer(int answer);
// The size the information record reports (the record itself stays whole).
KVR_API void SetRecordSize(uint64_t size);
KVR_API void SetCodecs(const std::vector<KVRCodec>& codecs);
KVR_API void SetManagesMemory(bool on);
// CreateKVREncoder answers null.
KVR_API void SetCreationFails(bool on);
// WriteVideo writes nothing and answers 0.
KVR_API void SetWriteFails(bool on);

// Frames pushed into any encoder since the last Reset (also those the ring did not keep).
KVR_API uint64_t GetFramesPushed();
// Videos the encoders wrote since the last Reset.
KVR_API uint64_t GetVideosWritten();

// Executes one command line and returns the reply (starting "ok" or "error"):
//   version N, record-size N, memory 0|1, fail-create 0|1, fail-write 0|1, status, help
KVR_API std::string Execute(const std::string& commandLine);

} // namespace KVR::Simulation
