// What each kind of OUTPUT holds after a commit under each fault, on every
// build: the faults come from replacing the platform's primitives in the
// table the output policy calls (output_system), so that the same table of
// targets and faults runs on Linux, on POSIX alone and on Windows. A kill
// ends the process inside a primitive, as SIGKILL or TerminateProcess
// would, in a death test.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdlib>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "output_platform.hpp"
#include "scratch_dir.hpp"

namespace {

// ---- The bytes

// Larger than the copy's pieces and unlike each other at every offset, so
// that a mix and a file cut short are told from the whole.
std::string pattern(char lead, std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>(lead + i % 7 + (i / 4096) % 5 * 16);
  }
  return bytes;
}
const std::string bmp = pattern('A', 300 << 10);
const std::string old = pattern('a', 400 << 10);  // longer: a copy-in cuts it first
const std::string intruder = "another program's file";

// ---- Faults

enum class fault {
  none,
  write_fails,     // writing the temporary file fails half-way
  close_fails,     // a close reports that the file's last writes failed
  sync_fails,      // a sync fails
  rename_refused,  // the rename over OUTPUT is refused
  link_refused,    // the temporary file cannot be linked in
  no_room,         // no room can be reserved for a copy-in
  copy_fails,      // a copy-in fails half-way
  name_moved,      // another program moves OUTPUT away and puts a file at its name
  name_deleted,    // the same, and deletes the file moved away
  kill_writing,    // the process ends half-way through the temporary file
  kill_syncing,    // the process ends as the temporary file is synced
  kill_renaming,   // the process ends as the rename begins
  kill_copying,    // the process ends half-way through a copy-in
};

const char* name_of(fault f) {
  constexpr const char* names[] = {"none",           "write_fails",  "close_fails",  "sync_fails",
                                   "rename_refused", "link_refused", "no_room",      "copy_fails",
                                   "name_moved",     "name_deleted", "kill_writing", "kill_syncing",
                                   "kill_renaming",  "kill_copying"};
  return names[static_cast<int>(f)];
}

bool is_kill(fault f) {
  return f >= fault::kill_writing;
}

// The primitives as the platform gave them, and the fault in force.
output_primitives real;
fault current = fault::none;
bool fired = false;
std::uint64_t written_so_far = 0;
constexpr int killed_status = 9;

[[noreturn]] void kill_now() {
  std::_Exit(killed_status);  // nothing of the program's own runs
}

bool strikes(fault f) {
  if (current != f) {
    return false;
  }
  fired = true;
  if (is_kill(f)) {
    kill_now();
  }
  return true;
}

outcome faulty_write(output_file& out, const std::uint8_t* data, std::size_t n) {
  const std::uint64_t half = bmp.size() / 2;
  const bool crosses = written_so_far < half && written_so_far + n >= half;
  if (crosses && (current == fault::write_fails || current == fault::kill_writing)) {
    real.write(out, data, static_cast<std::size_t>(half - written_so_far));
    strikes(current);
    return outcome::failed;
  }
  written_so_far += n;
  return real.write(out, data, n);
}

outcome faulty_close(output_file& out, output_handle which) {
  const outcome closed = real.close(out, which);
  return closed == outcome::done && strikes(fault::close_fails) ? outcome::failed : closed;
}

outcome faulty_sync(output_file& out, output_handle which) {
  if (which == output_handle::file) {
    strikes(fault::kill_syncing);
  }
  return strikes(fault::sync_fails) ? outcome::failed : real.sync(out, which);
}

outcome faulty_rename_over(output_file& out) {
  strikes(fault::kill_renaming);
  return strikes(fault::rename_refused) ? outcome::unavailable : real.rename_over(out);
}

outcome faulty_link_in(output_file& out) {
  return strikes(fault::link_refused) ? outcome::unavailable : real.link_in(out);
}

outcome faulty_reserve(output_file& out, std::uint64_t bytes) {
  return strikes(fault::no_room) ? outcome::failed : real.reserve(out, bytes);
}

outcome faulty_copy(output_file& out, std::uint64_t bytes, bool write_back) {
  if (current == fault::copy_fails || current == fault::kill_copying) {
    real.copy(out, bytes / 2, write_back);
    strikes(current);
    return outcome::failed;
  }
  return real.copy(out, bytes, write_back);
}

// ---- Targets

enum class target {
  new_name,        // linked in
  one_link,        // renamed over
  hard_linked,     // copied into; its other name sees the same
  nothing_beside,  // no temporary file can be made beside it: copied into from elsewhere
  foreign_owner,   // an owner or attributes a new file cannot be given: copied into
  new_name_made,   // no temporary file beside it and no removable names: made and copied into
};

const char* name_of(target t) {
  constexpr const char* names[] = {"new_name",       "one_link",      "hard_linked",
                                   "nothing_beside", "foreign_owner", "new_name_made"};
  return names[static_cast<int>(t)];
}

target current_target = target::new_name;

outcome no_attributes(output_file&) {
  return outcome::unavailable;
}

outcome nowhere_beside(output_file& out, temporary_place where) {
  return where == temporary_place::elsewhere ? real.make_temporary(out, where)
                                             : outcome::unavailable;
}

// A directory whose names cannot be removed, as the platform would report it.
target_facts names_kept(output_file& out, const char* path, const file_identity& input) {
  target_facts found = real.open_target(out, path, input);
  found.names_removable = false;
  return found;
}

void give_the_target_its_faults() {
  switch (current_target) {
    case target::nothing_beside:
      output_system.make_temporary = nowhere_beside;
      break;
    case target::foreign_owner:
      output_system.give_attributes = no_attributes;
      break;
    case target::new_name_made:
      output_system.open_target = names_kept;
      output_system.make_temporary = nowhere_beside;
      break;
    default:
      break;
  }
}

bool exists_before(target t) {
  return t != target::new_name && t != target::new_name_made;
}

// ---- What is left

enum class left {
  none,      // no file at OUTPUT
  old,       // the old file
  bmp,       // the whole BMP
  empty,     // an empty file
  mix,       // the BMP's length: its first bytes, then the old file's
  part,      // the BMP's first bytes, not all of them
  intruder,  // the file another program put there
};

struct expected {
  bool fired = false;
  output_status status = output_status::ok;
  std::set<left> contents;  // any of these
};

// The route each target takes, and what each fault leaves there: the
// table in src/output_policy.cpp.
expected expected_for(target t, fault f) {
  const bool copied =
      t == target::hard_linked || t == target::nothing_beside || t == target::foreign_owner;
  const bool made = t == target::new_name_made;
  const left before = exists_before(t) ? left::old : left::none;
  const expected success{false, output_status::ok, {left::bmp}};
  const expected failed_before{true, output_status::cannot_write, {before}};
  switch (f) {
    case fault::none:
      return success;
    case fault::write_fails:
      return failed_before;
    case fault::kill_writing:
      return {true, output_status::ok, {before}};
    case fault::close_fails:
      // A replace checks its close inside the rename; a copied-into file
      // holds the BMP by then, but the run fails.
      if (t == target::one_link) {
        return success;
      }
      return {true, output_status::cannot_write, {copied ? left::bmp : left::none}};
    case fault::sync_fails:
      if (t == target::one_link) {
        return failed_before;
      }
      return copied ? expected{true, output_status::cannot_write, {left::empty}} : success;
    case fault::kill_syncing:
    case fault::kill_renaming:
      return t == target::one_link ? expected{true, output_status::ok, {left::old}} : success;
    case fault::rename_refused:
      return t == target::one_link ? expected{true, output_status::ok, {left::bmp}} : success;
    case fault::link_refused:
      return t == target::new_name ? expected{true, output_status::ok, {left::bmp}} : success;
    case fault::no_room:
      return copied || made ? failed_before : success;
    case fault::copy_fails:
      if (copied || made) {
        return {true, output_status::cannot_write, {made ? left::none : left::empty}};
      }
      return success;
    case fault::kill_copying:
      if (copied) {
        return {true, output_status::ok, {left::mix}};
      }
      // A name made for the copy: gone with the process where the system
      // removes it, else cut short.
      return made ? expected{true, output_status::ok, {left::none, left::part}} : success;
    case fault::name_moved:
    case fault::name_deleted:
      // A name that appeared is copied into. The file opened, moved away, is
      // copied into where it has a name still; else the run fails.
      if (t == target::new_name || made) {
        return {false, output_status::ok, {left::bmp}};
      }
      if (f == fault::name_moved || t == target::hard_linked) {
        return {false, output_status::ok, {left::intruder}};
      }
      return {false, output_status::cannot_write, {left::intruder}};
  }
  return {};
}

left what_is(const fs::path& p) {
  if (!fs::exists(fs::symlink_status(p))) {
    return left::none;
  }
  const std::string now = read_file(p);
  if (now == old) {
    return left::old;
  }
  if (now == bmp) {
    return left::bmp;
  }
  if (now.empty()) {
    return left::empty;
  }
  if (now == intruder) {
    return left::intruder;
  }
  if (now.size() == bmp.size() && now.compare(0, bmp.size() / 2, bmp, 0, bmp.size() / 2) == 0) {
    return left::mix;
  }
  return now.size() < bmp.size() && bmp.compare(0, now.size(), now) == 0 ? left::part
                                                                         : left::intruder;
}

const char* name_of(left l) {
  constexpr const char* names[] = {"no file", "the old file", "the BMP",     "an empty file",
                                   "a mix",   "a part",       "another file"};
  return names[static_cast<int>(l)];
}

// ---- The test

bool under_wine() {
#if defined(_WIN32)
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

constexpr const char* child_directory = "OUTPUT_POLICY_TEST_DIRECTORY";

// For the children of death tests; "" for none.
void set_child_directory(const std::string& dir) {
#if defined(_WIN32)
  _putenv_s(child_directory, dir.c_str());
#else
  if (dir.empty()) {
    unsetenv(child_directory);
  } else {
    setenv(child_directory, dir.c_str(), 1);
  }
#endif
}

struct row {
  target t;
  fault f;
};

void PrintTo(const row& r, std::ostream* os) {
  *os << name_of(r.t) << " under " << name_of(r.f);
}

std::vector<row> every_row() {
  std::vector<row> rows;
  for (int t = 0; t <= static_cast<int>(target::new_name_made); ++t) {
    for (int f = 0; f <= static_cast<int>(fault::kill_copying); ++f) {
      rows.push_back({static_cast<target>(t), static_cast<fault>(f)});
    }
  }
  return rows;
}

class OutputPolicy : public ScratchDir, public ::testing::WithParamInterface<row> {
 protected:
  // A death test's child on Windows runs the test again from the start, in
  // a process of its own: it works in the directory its parent prepared.
  void SetUp() override {
    const char* const prepared = std::getenv(child_directory);
    if (prepared != nullptr) {
      dir_ = prepared;
    } else {
      ScratchDir::SetUp();
    }
    real = output_system;
    current = GetParam().f;
    current_target = GetParam().t;
    fired = false;
    written_so_far = 0;
    output_system.write = faulty_write;
    output_system.close = faulty_close;
    output_system.sync = faulty_sync;
    output_system.rename_over = faulty_rename_over;
    output_system.link_in = faulty_link_in;
    output_system.reserve = faulty_reserve;
    output_system.copy = faulty_copy;
    give_the_target_its_faults();
    if (prepared != nullptr) {
      return;
    }
    if (exists_before(current_target)) {
      write_file(path("out.bmp"), old);
    }
    if (current_target == target::hard_linked) {
      fs::create_hard_link(path("out.bmp"), path("link.bmp"));
    }
  }
  void TearDown() override {
    output_system = real;
    ScratchDir::TearDown();
  }

  // The whole BMP written to OUTPUT and committed, as the program does.
  output_status run() {
    auto out = std::make_unique<output_file>();
    const std::string target = path("out.bmp").string();
    output_status status = output_open(*out, target.c_str(), false);
    if (status != output_status::ok) {
      return status;
    }
    output_expect_size(*out, bmp.size());
    sink_write(out->sink, bmp.data(), bmp.size());
    if (current == fault::name_moved || current == fault::name_deleted) {
      // Windows allows both of a file open for deletion too.
      if (fs::exists(path("out.bmp"))) {
        fs::rename(path("out.bmp"), path("moved"));
        if (current == fault::name_deleted) {
          fs::remove(path("moved"));
        }
      }
      write_file(path("out.bmp"), intruder);
    }
    status = output_commit(*out);
    return status;
  }
};

TEST_P(OutputPolicy, LeavesWhatTheTableSays) {
  if (GetParam().f == fault::name_deleted && exists_before(GetParam().t) && under_wine()) {
    GTEST_SKIP() << "wine keeps a deleted file's name until its last handle closes";
  }
  const expected want = expected_for(GetParam().t, GetParam().f);
  if (is_kill(GetParam().f) && want.fired) {
    set_child_directory(dir_.string());
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(killed_status), "");
    set_child_directory("");
  } else {
    EXPECT_EQ(run(), want.status);
    EXPECT_EQ(fired, want.fired) << "whether the fault was reached";
  }
  const left now = what_is(path("out.bmp"));
  EXPECT_TRUE(want.contents.count(now) == 1) << "OUTPUT holds " << name_of(now);
  std::set<std::string> names;
  if (now != left::none) {
    names.insert("out.bmp");
  }
  if (GetParam().t == target::hard_linked) {
    names.insert("link.bmp");
    const left linked = what_is(path("link.bmp"));
    const bool moved = GetParam().f == fault::name_moved || GetParam().f == fault::name_deleted;
    EXPECT_EQ(linked, moved ? left::bmp : now) << "the other name holds " << name_of(linked);
  }
  if (GetParam().f == fault::name_moved && exists_before(GetParam().t)) {
    names.insert("moved");
    const left opened = what_is(path("moved"));
    EXPECT_EQ(opened, left::bmp) << "the file opened, moved away, holds " << name_of(opened);
  }
#if !defined(_WIN32) && !defined(RASTELTOBMP_HAVE_O_TMPFILE)
  // Without unnamed files a kill leaves the hidden temporary file.
  if (is_kill(GetParam().f)) {
    for (const std::string& n : this->names()) {
      if (n.rfind(".out.bmp.", 0) == 0) {
        names.insert(n);
      }
    }
  }
#endif
  EXPECT_EQ(this->names(), names);
}

INSTANTIATE_TEST_SUITE_P(Targets, OutputPolicy, ::testing::ValuesIn(every_row()),
                         [](const ::testing::TestParamInfo<row>& info) {
                           return std::string(name_of(info.param.t)) + "_" + name_of(info.param.f);
                         });

}  // namespace
