// Threads started ahead of time and parked until work is handed to them. Opening a shared
// library holds the loader's lock from the first mapping to the last relocation, and starting a
// thread waits for that lock (the new thread's TLS is set up under it), so a thread started while
// a large library loads starts only after the load. Whoever is about to open one parks a few
// threads first; the threads needed meanwhile take one (JoinThread with Launch::kParked), and once
// they are used up a thread starts as usual.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <thread>

namespace tevra::async {

// Starts `count` more parked threads, each waiting for the work a later start gives it.
void park_threads(std::size_t count);

// Runs `body` on a parked thread and returns that thread, which ends when `body` returns; nothing
// when no parked thread is left (`body` is then untouched). `body` names its thread and catches
// what it throws.
std::optional<std::thread> start_on_parked_thread(std::move_only_function<void()>& body);

}  // namespace tevra::async
