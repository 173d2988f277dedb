#pragma once
// A core dump is the process's memory in a file that outlives it, often
// readable by others or sent off by a crash reporter: once api_secret, an
// access token or its secret is in memory, it must not be written.
namespace quillaby {

// Keeps the process out of core dumps from now on (PR_SET_DUMPABLE 0, which
// also keeps other processes of the user from reading its memory). Called
// wherever a secret comes into memory; calling it again changes nothing.
void no_core_dumps() noexcept;

}  // namespace quillaby
