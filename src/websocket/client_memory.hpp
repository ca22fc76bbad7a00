#pragma once

// The bound on what all clients together may make the relay hold: their partial frames, the
// bytes read ahead of them, and their outgoing queues. Past it, the connection holding the most
// is sent a close frame 1008 and closed, then the next, until the total is back under it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace endpoint {

inline constexpr std::size_t kNoClientMemoryLimit = SIZE_MAX;

// A quarter of the machine's physical memory.
std::size_t DefaultClientMemoryLimit();

// CLIENT_MEMORY_LIMIT: unset or empty gives the default; "0" or "off" no bound; otherwise a
// number of bytes, optionally followed by K, M or G (times 1024, 1024², 1024³). Anything else
// gives nullopt and `error`.
std::optional<std::size_t> ParseClientMemoryLimit(const char* text, std::string& error);

// Set once at start; every connection of the process counts against it. No bound until then.
void SetClientMemoryLimit(std::size_t bytes);
std::size_t ClientMemoryLimit();

// Bytes held now by the connections of the calling thread's loop: the relay runs them all on
// one thread, so this is the process's figure.
std::size_t ClientMemoryHeld();

}  // namespace endpoint
