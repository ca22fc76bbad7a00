#pragma once

// The relay's one way to end: std::_Exit, so that no static destructor races the threads that
// may still run (Asio's resolver). In sanitizer builds the leak check runs first, since an
// exit that skips the atexit handlers would skip it too; a leak then ends the process with
// the sanitizer's report and its exit code instead of `status`.

namespace support {

[[noreturn]] void Exit(int status);

}  // namespace support
