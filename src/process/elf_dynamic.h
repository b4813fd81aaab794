// What a dynamically linked ELF file asks of the dynamic loader: the loader it names, the libraries it
// needs and the folders it searches for them first. The process launch reads it to start a program that
// finds its libraries beside itself ($ORIGIN) from its checked bytes, and to pin those libraries.
//
// The reading is bounded (a few hundred KiB of headers and strings at most) and refuses nothing: a file
// that cannot be read as ELF (truncated, garbage, another class) is just a file with nothing to say.
// ELF64 and ELF32, either byte order.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace process_task {

struct ElfDynamic {
  std::string interpreter;          // PT_INTERP; empty for a static program or a library
  std::vector<std::string> needed;  // DT_NEEDED, in order
  std::vector<std::string> search;  // DT_RUNPATH (or DT_RPATH without one), split at ':'
  bool runpath = false;             // `search` is a DT_RUNPATH
};

// From an open descriptor (read with pread, its offset untouched). nullopt: not an ELF file readable here.
std::optional<ElfDynamic> read_elf_dynamic(int fd);

// Whether a search folder is taken from the object's own folder: "$ORIGIN" or "${ORIGIN}" at its start.
bool search_uses_origin(std::string_view folder);
// The folder with its $ORIGIN put as `origin`; nullopt for one that uses no $ORIGIN or another token
// ($LIB, $PLATFORM), which the loader fills from the machine.
std::optional<std::string> expand_origin(std::string_view folder, std::string_view origin);

}  // namespace process_task
