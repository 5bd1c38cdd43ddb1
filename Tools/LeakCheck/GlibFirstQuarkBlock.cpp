// Part of every program of the AddressSanitizer build (the top-level CMakeLists.txt links it in).
//
// GLib keeps its quark table in one block of 2,048 entries more each time it fills up: it copies
// the table into the larger block and drops the old one without freeing it, so that lookups need
// no lock ("This leaks the old quarks array", GLib's gquark.c). LeakSanitizer reports the dropped
// blocks. The later ones are allocated by the functions that add a quark, which Tools/lsan.supp
// names. The first one is allocated by GLib's constructor, whose functions carry no name: its
// stack names only the loader's _dl_init, which runs every library's constructors, the plug-in's
// included, so no suppression could name that block alone. Before main the first block is still
// GLib's table; this finds it in GLib's own data and has LeakSanitizer leave out that one block.
//
// GLib is linked, not looked up, so that it is loaded with the program and its constructor has run
// before this one, also in a program that otherwise loads it only with the plug-in (openio-host).
#include <glib.h>
#include <link.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace Tamsel::LeakCheck {
namespace {

constexpr GQuark kQuarkBlockEntries = 2048;

// A quark of our own, whose entry in the table is this very string: where GLib is loaded without
// GObject, the table holds no other quark yet to be told by.
constexpr char kProbe[] = "tamsel-leak-check-probe";

struct Search {
  GQuark probe = 0;
  const void* table = nullptr;
};

// Whether `candidate` is a block of the allocator's that holds the quark table: the size of the
// first block, entry 0 empty and the probe's entry the probe.
bool IsQuarkTable(const void* candidate, GQuark probe) {
  if (!__sanitizer_get_ownership(candidate) ||
      __sanitizer_get_allocated_size(candidate) != kQuarkBlockEntries * sizeof(char*)) {
    return false;
  }
  const auto* entries = static_cast<const char* const*>(candidate);
  return !entries[0] && entries[probe] == kProbe;
}

// Looks through the writable data of GLib's library for its pointer to the quark table.
int StaticSearchModule(dl_phdr_info* module, size_t /*size*/, void* searchVp) {
  const std::string_view path = module->dlpi_name ? module->dlpi_name : "";
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (!name.starts_with("libglib-2.0.so")) return 0;
  auto& search = *static_cast<Search*>(searchVp);
  for (int i = 0; i < module->dlpi_phnum && !search.table; ++i) {
    const ElfW(Phdr)& segment = module->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W)) continue;
    const uintptr_t begin = (module->dlpi_addr + segment.p_vaddr + alignof(void*) - 1) & ~(alignof(void*) - 1);
    const uintptr_t end = module->dlpi_addr + segment.p_vaddr + segment.p_memsz;
    for (uintptr_t word = begin; word + sizeof(void*) <= end; word += sizeof(void*)) {
      const void* value = *reinterpret_cast<const void* const*>(word);
      if (IsQuarkTable(value, search.probe)) {
        search.table = value;
        break;
      }
    }
  }
  return 1;
}

__attribute__((constructor)) void StaticLeaveOutGlibFirstQuarkBlock() {
  Search search{g_quark_from_static_string(kProbe)};
  if (search.probe < kQuarkBlockEntries) dl_iterate_phdr(&StaticSearchModule, &search);
  if (search.table) {
    __lsan_ignore_object(search.table);
  } else {
    std::fprintf(stderr, "GlibFirstQuarkBlock: GLib's quark table was not found; its first block will show as a leak\n");
  }
}

}  // namespace
}  // namespace Tamsel::LeakCheck
