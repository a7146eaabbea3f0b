#pragma once
// What the program can learn about the encoder library it has loaded.

namespace doorlock {

// Name of the data symbol that only the project's simulated encoder exports.
inline constexpr const char* SimulatedEncoderMark = "CardWR_Simulated";

// True when the library that provides the encoder functions to this process is the simulated
// encoder (libCardWR.so being the simulator, or a link to it): that library, or one it loads,
// exports the simulator's mark. A lock maker's library does not.
bool EncoderLibraryIsSimulator();

} // namespace doorlock
