// Files whose checked bytes a started command reads in place of what their paths hold.
//
// A script's interpreter reads the script again by name, long after its bytes were checked; anyone who
// can write the folder can rename another file over that name meanwhile, and a binding over the path in
// a mount namespace does not stop that (the kernel detaches a mount from a name that goes). So the
// command's opens are answered here instead: a seccomp filter installed in the command just before its
// exec hands every open, openat and openat2 it and everything it starts make to a thread of this
// process, which answers an open for reading of a served path (absolute, as the command was given it)
// with a new descriptor on the checked copy, and lets every other open through as the kernel would do
// it. A readlink of a served path or of a folder above it says "not a link" (each was a real file or
// folder when its path was made canonical), so a program that resolves links itself before it opens
// its script (node does) cannot be led to another file that way.
//
// What is not covered: an open by a relative path (the command is given absolute ones), an exec of a
// served path by the command itself, and stat and friends, which see what the path holds.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace oxv::process::served_files {

struct File {
  std::string path;  // absolute and canonical
  int fd = -1;       // its checked copy; the caller keeps it, the server takes a copy of its own
};

// A path as the served files match it: every "//" and "/./" taken out, no trailing "/"; ".." is left as
// it is (what it names depends on links), so a path with one never matches.
std::string normal_path(std::string_view path);

// In the command, after no_new_privs and right before the exec: installs the filter and sends its
// listener over `notice_fd` (a Unix socket). 0 or the errno. After fork(): raw system calls only, in
// served_files_install.cpp.
int install(int notice_fd);

// In this process: takes the listener the command sends on `notice_fd` and serves `files` on a thread of
// its own until no process of the command is left. False, with the reason, when none came (the command
// ended before its exec: its report says why) or the server could not start.
bool serve(int notice_fd, const std::vector<File>& files, std::string& error);

}  // namespace oxv::process::served_files
