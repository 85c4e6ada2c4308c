// Fuzz harness: the master journal's open over a journal directory of
// fuzzed files (up to four, with fuzzed numbers, and a fuzzed journal count
// in the states). The open answers an error or a master journal whose open
// clusters come only from files it found open; lending, giving back with
// entries kept, and closing then work on what it found.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/bp_admin_fuzz.h"
#include "fuzz/fuzz_banks.h"
#include "fuzz/fuzz_files.h"

namespace {

std::string g_pool;  // ends in "/"

void clear_directory(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return;
  while (struct dirent *entry = readdir(d))
    if (entry->d_name[0] != '.') unlink((path + entry->d_name).c_str());
  closedir(d);
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!g_pool.empty()) return 0;
  if (!fuzz_banks::start()) return 1;
  g_pool = fuzz_files::own_dir("fuzz_master_journal_") + "/";
  mkdir((g_pool + "admin").c_str(), 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 2 || size > (1u << 20)) return 0;
  const std::string journal = g_pool + "journal/";
  clear_directory(journal);
  rmdir(journal.c_str());
  const bool missing = (data[0] & 4) != 0;
  if (!missing) mkdir(journal.c_str(), 0755);
  const uint32_t files = 1 + (data[0] & 3);
  const int64_t count = data[1] % 20;
  size_t at = 2;
  for (uint32_t i = 0; i < files && !missing && at + 3 <= size; i++) {
    uint32_t number = data[at] % 12;
    size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
    at += 3;
    if (length > size - at) length = size - at;
    char name[16];
    snprintf(name, sizeof name, "%04u.dat", number);
    write_file(journal + name, bp_admin_fuzz::journal_blocks(data + at, length));
    at += length;
  }
  bp_settings_t *settings = bp_settings_create();
  bp_statistics_t *statistics = bp_statistics_create();
  bp_states_t *states = bp_states_create();
  bp_states_set(states, BP_STATES_MASTER_JOURNAL_COUNT, count);
  bp_master_journal_t *master = nullptr;
  ml_error_stack *e = bp_master_journal_open(nullptr, g_pool.c_str(), settings, statistics, states,
                                             (g_pool + "admin/states.dat").c_str(), nullptr, &master);
  if (e == nullptr) {
    if (bp_master_journal_count(master) > BP_MASTER_JOURNAL_MAX_FILE + 1) abort();
    if (missing && !bp_master_journal_is_damaged(master)) abort();
    std::vector<uint32_t> open = bp_master_journal_open_clusters(master);
    if (bp_master_journal_is_clean(master) && !open.empty()) abort();
    // A session on top of what was found: lend, record, give back kept.
    bp_journal_t *lent = nullptr;
    e = bp_master_journal_take(master, nullptr, &lent);
    if (e == nullptr) {
      ml_error_stack_drop(bp_journal_open_clusters(lent, nullptr, {7, 9}));
      ml_error_stack_drop(bp_master_journal_give_back(master, nullptr, lent, true));
      std::vector<uint32_t> after = bp_master_journal_open_clusters(master);
      for (uint32_t c : open) {
        bool kept = false;
        for (uint32_t a : after) kept = kept || a == c;
        if (!kept) abort();  // nothing found open is forgotten
      }
    }
    ml_error_stack_drop(e);
    ml_error_stack_drop(bp_master_journal_close(master, nullptr));
  } else {
    ml_error_stack_drop(e);
  }
  bp_states_destroy(states);
  bp_statistics_destroy(statistics);
  bp_settings_destroy(settings);
  return 0;
}
