// The file-system call-outs against a temporary root, run in the real
// protocol task; each answer is taken from the framework's mailbox as the
// asking module would get it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "adaptation/bta_co/bta_fs_co.h"
#include "platform/root.h"
#include "profiles/sys/bta_fs_api.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using hvp::test::VendorRig;

// The defaults are values a real answer is not expected to hold, so a field that was never filled
// fails the comparison instead of passing as success or as descriptor 0.
struct Answer {
  uint16_t event = 0;
  uint16_t status = 0xEEEE;
  uint32_t size = 0;
  int fd = -2;
  uint16_t num = 0;
};

// Protocol task: the answers posted since the last call.
std::vector<Answer> answers() {
  std::vector<Answer> v;
  // GKI_read_mbox reads the mailbox of the calling task, so this works only inside run(), in the
  // protocol task.
  while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) {
    Answer a;
    a.event = p->event;
    // The low byte of the event tells the message layout: 0x0801 is read as an open answer, 0x0802
    // as a read answer. For the rest only the status is taken, so size, fd and num keep their
    // defaults.
    switch (p->event & 0x00FF) {
      case 0x01: {  // open
        auto* m = reinterpret_cast<tBTA_FS_CI_OPEN_EVT*>(p);
        a.status = m->status;
        a.size = m->file_size;
        a.fd = m->fd;
        break;
      }
      case 0x02: {  // read
        auto* m = reinterpret_cast<tBTA_FS_CI_READ_EVT*>(p);
        a.status = m->status;
        a.fd = m->fd;
        a.num = m->num_read;
        break;
      }
      default:  // write, directory entry, action: the status comes first
        a.status = reinterpret_cast<tBTA_FS_CI_ACTION_EVT*>(p)->status;
        break;
    }
    v.push_back(a);
    GKI_freebuf(p);
  }
  return v;
}
// For calls that must answer exactly once. With no answer the check fails and a default Answer is
// returned, so the caller can go on without touching an empty vector.
Answer one() {
  auto v = answers();
  EXPECT_EQ(v.size(), 1u);
  return v.empty() ? Answer{} : v[0];
}

// The low bytes matter to answers(), which picks the message layout by them.
constexpr uint16_t kOpen = 0x0801, kRead = 0x0802, kWrite = 0x0803, kDir = 0x0807, kAction = 0x0808;
constexpr uint8_t kApp = 8;

class FsCo : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(rig_.start()) << rig_.fc().error(); }
  void TearDown() override { rig_.stop(); }
  // Runs fn in the protocol task with the mailbox emptied first.
  void run(std::function<void()> fn) {
    // The tests capture locals by reference and read them right after run(), so they depend on
    // in_btu coming back only when fn is done. An ASSERT inside fn leaves just the lambda, not the
    // test.
    ASSERT_TRUE(rig_.in_btu([&] {
      answers();
      fn();
    }));
  }
  std::string host(const std::string& abs) { return rig_.path(abs); }
  void put(const std::string& abs, const std::string& text) {
    std::ofstream(host(abs), std::ios::binary) << text;
  }
  void mkdir_p(const std::string& abs, mode_t mode = 0777) {
    ASSERT_EQ(std::system(("mkdir -p '" + host(abs) + "'").c_str()), 0);
    // mkdir applies the umask, so the mode is set again explicitly. Only the last folder of the
    // path gets it; folders made on the way keep what mkdir gave them.
    ASSERT_EQ(chmod(host(abs).c_str(), mode), 0);
  }
  bool exists(const std::string& abs) {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone still counts as existing.
    return lstat(host(abs).c_str(), &st) == 0;
  }
  // Lists p_path to its end; the names returned, and the final status.
  std::multiset<std::string> list(const char* p_path, uint16_t* p_end) {
    std::multiset<std::string> names;
    run([&] {
      char name[300];
      tBTA_FS_DIRENTRY e{};
      e.p_name = name;
      // The opening call writes "." into the entry but posts nothing yet. The same entry is then
      // handed to each further call, as the listing keeps its place in it.
      bta_fs_co_getdirentry(p_path, TRUE, &e, kDir, kApp);
      EXPECT_TRUE(answers().empty()) << "the first entry waits for the access answer";
      EXPECT_STREQ(name, ".");
      for (int i = 0; i < 50; ++i) {
        bta_fs_co_getdirentry(p_path, FALSE, &e, kDir, kApp);
        const Answer a = one();
        if (a.status != BTA_FS_CO_OK) {
          *p_end = a.status;
          // Once the end is reported, the entry may no longer refer to an open listing.
          EXPECT_EQ(e.refdata, nullptr);
          return;
        }
        // A name counts only after an OK answer. The "." written by the opening call is therefore
        // counted once, and a folder that cannot be opened gives an empty set.
        names.insert(name);
      }
      ADD_FAILURE() << "the listing did not end";
    });
    return names;
  }
  VendorRig rig_;
};

// ---- open, read, write, end of file ----------------------------------------

TEST_F(FsCo, CreateWriteSeekReadToTheEnd) {
  mkdir_p("/data/ftp");
  const std::string data(100, 'x');
  run([&] {
    // These open flags create the file when it is missing, which is why the size answered is 0.
    bta_fs_co_open("/data/ftp/new.txt", 0x1102, 0, kOpen, kApp);
    const Answer o = one();
    ASSERT_EQ(o.status, BTA_FS_CO_OK);
    EXPECT_EQ(o.size, 0u);
    EXPECT_EQ(o.event, kOpen);
    bta_fs_co_write(o.fd, reinterpret_cast<const uint8_t*>(data.data()), 100, kWrite, 0, kApp);
    EXPECT_EQ(one().status, BTA_FS_CO_OK);
    EXPECT_EQ(bta_fs_co_seek(o.fd, 60, SEEK_SET, kApp), BTA_FS_CO_OK);
    uint8_t buf[100] = {};
    bta_fs_co_read(o.fd, buf, 100, kRead, 0, kApp);
    const Answer r = one();
    EXPECT_EQ(r.status, BTA_FS_CO_EOF);  // 40 bytes before the end, 100 asked
    EXPECT_EQ(r.num, 40);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 40), data.substr(60));
    EXPECT_EQ(bta_fs_co_close(o.fd, kApp), 0);
    // A descriptor closes once; the second close reports the failure as 0xFFFF.
    EXPECT_EQ(bta_fs_co_close(o.fd, kApp), 0xFFFF);
  });
  struct stat st {};
  ASSERT_EQ(stat(host("/data/ftp/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100);
  // Only root can give a file to another user, so the owner is checked only then.
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, BTA_FS_CO_BT_UID);
    EXPECT_EQ(st.st_gid, BTA_FS_CO_BT_UID);
  }
}

TEST_F(FsCo, ReadAndWriteFailuresAreReported) {
  mkdir_p("/data");
  put("/data/ro.txt", "abc");
  run([&] {
    bta_fs_co_open("/data/ro.txt", 0, 0, kOpen, kApp);
    const Answer o = one();
    ASSERT_EQ(o.status, BTA_FS_CO_OK);
    EXPECT_EQ(o.size, 3u);
    const uint8_t b[4] = {1, 2, 3, 4};
    bta_fs_co_write(o.fd, b, 4, kWrite, 0, kApp);  // opened for reading
    EXPECT_EQ(one().status, BTA_FS_CO_FAIL);
    // An offset before the start of the file is refused, and the descriptor stays usable for the
    // close that follows.
    EXPECT_EQ(bta_fs_co_seek(o.fd, -10, SEEK_SET, kApp), BTA_FS_CO_FAIL);
    bta_fs_co_close(o.fd, kApp);
    uint8_t buf[8];
    bta_fs_co_read(o.fd, buf, 8, kRead, 0, kApp);  // closed
    const Answer r = one();
    EXPECT_EQ(r.status, BTA_FS_CO_FAIL);
    // On failure the count is 0xFFFF, not 0, so a caller must look at the status before using it
    // as a length.
    EXPECT_EQ(r.num, 0xFFFF);
  });
}

// ---- what is refused where a file belongs ------------------------------------

struct OpenCase {
  const char* name;
  // Puts the node in place on the test's own thread, after /data/ftp exists and before the open.
  std::function<void(FsCo*)> plant;
  const char* path;
  int oflags;
  uint16_t status;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// The plant functions receive a FsCo pointer and cast it down to this class, which holds because
// Answer is run only on this fixture.
class FsOpen : public FsCo, public ::testing::WithParamInterface<OpenCase> {
 public:
  using FsCo::host;
  using FsCo::mkdir_p;
  using FsCo::put;
};

TEST_P(FsOpen, Answer) {
  const OpenCase& c = GetParam();
  mkdir_p("/data/ftp");
  c.plant(this);
  run([&] {
    bta_fs_co_open(c.path, c.oflags, 0, kOpen, kApp);
    const Answer o = one();
    EXPECT_EQ(o.status, c.status);
    if (o.status == BTA_FS_CO_OK) {
      bta_fs_co_close(o.fd, kApp);
    } else {
      // A refusal must not hand out a descriptor, since nobody would close it.
      EXPECT_LT(o.fd, 0);
    }
  });
}

// Each row asks for one path after planting one node. The FIFO rows matter for more than their
// status: a plain open of a FIFO waits for the other end, which would hang the protocol task, so
// the refusal has to come without waiting.
std::vector<OpenCase> open_cases() {
  auto nothing = [](FsCo*) {};
  return {
      {"Missing", nothing, "/data/ftp/none.txt", 0, BTA_FS_CO_FAIL},
      {"Fifo",
       [](FsCo* t) { ASSERT_EQ(mkfifo(static_cast<FsOpen*>(t)->host("/data/ftp/f").c_str(), 0666), 0); },
       "/data/ftp/f", 0, BTA_FS_CO_FAIL},
      {"FifoForWriting",
       [](FsCo* t) { ASSERT_EQ(mkfifo(static_cast<FsOpen*>(t)->host("/data/ftp/f").c_str(), 0666), 0); },
       "/data/ftp/f", 0x1102, BTA_FS_CO_FAIL},
      {"Symlink",
       [](FsCo* t) {
         auto* f = static_cast<FsOpen*>(t);
         // The target is an ordinary readable file in the same folder, so only the link can be the
         // reason for the refusal.
         f->put("/data/ftp/real.txt", "x");
         ASSERT_EQ(symlink(f->host("/data/ftp/real.txt").c_str(), f->host("/data/ftp/l").c_str()), 0);
       },
       "/data/ftp/l", 0, BTA_FS_CO_FAIL},
      {"DotDot",
       [](FsCo* t) { static_cast<FsOpen*>(t)->put("/data/secret", "x"); }, "/data/ftp/../secret", 0,
       BTA_FS_CO_FAIL},
      {"LinkedFolderOutside",
       [](FsCo* t) {
         // Points at the machine's real /tmp, outside the temporary root. The open uses the
         // creating flags, so following the link would leave a file there.
         ASSERT_EQ(symlink("/tmp", static_cast<FsOpen*>(t)->host("/data/ftp/out").c_str()), 0);
       },
       "/data/ftp/out/hvpd-fs-escape.txt", 0x1102, BTA_FS_CO_FAIL},
      {"Regular", [](FsCo* t) { static_cast<FsOpen*>(t)->put("/data/ftp/ok.txt", "x"); }, "/data/ftp/ok.txt", 0,
       BTA_FS_CO_OK},
  };
}
// The case name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Nodes, FsOpen, ::testing::ValuesIn(open_cases()),
                         [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

TEST_F(FsCo, NoPermissionAnswersTwo) {
  if (geteuid() == 0) GTEST_SKIP() << "root passes every permission";
  // Mode 0 takes away the right to search the folder, so the answer is about permission and not
  // about the file, which does not exist.
  mkdir_p("/data/locked", 0);
  run([&] {
    bta_fs_co_open("/data/locked/x.txt", 0, 0, kOpen, kApp);
    EXPECT_EQ(one().status, BTA_FS_CO_EACCES);
  });
  // Gives the owner access again, so that the temporary tree can be removed afterwards.
  chmod(host("/data/locked").c_str(), 0700);
}

// ---- directories ------------------------------------------------------------

TEST_F(FsCo, MkdirLeavesTheSearchBits) {
  mkdir_p("/data");
  // The mask can only be read by setting it, so it is put back at once.
  const mode_t mask = umask(022);
  umask(mask);
  run([&] {
    EXPECT_EQ(bta_fs_co_mkdir("/data/new", kApp), BTA_FS_CO_OK);
    EXPECT_EQ(bta_fs_co_mkdir("/data/new", kApp), BTA_FS_CO_FAIL);
    EXPECT_EQ(bta_fs_co_mkdir("/data/../new", kApp), BTA_FS_CO_FAIL);
  });
  struct stat st {};
  ASSERT_EQ(stat(host("/data/new").c_str(), &st), 0);
  // The folder gets all bits except the masked ones: with a mask of 022 that is 0755.
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  // "/data/../new" would have named this folder, had the ".." been resolved instead of refused.
  EXPECT_FALSE(exists("/new"));
}

TEST_F(FsCo, RmdirRemovesNestedTreeUnlessTheParentIsShut) {
  // The access rule reads the others' bits of folders the Bluetooth user does not own.
  mkdir_p("/data");
  // mkdir_p opens up only the last folder of its path, so every folder in between gets a call of
  // its own below. With a usual mask they would otherwise lack the others' write bit.
  mkdir_p("/data/top/a/b");
  mkdir_p("/data/top/a");
  mkdir_p("/data/top");
  mkdir_p("/data/top/c");
  put("/data/top/f1", "1");
  put("/data/top/a/f2", "2");
  put("/data/top/a/b/f3", "3");
  mkdir_p("/data/keep");
  // A link inside is removed, never followed.
  put("/data/keep/target", "t");
  // Removing the tree must delete this link as an entry; descending through it would delete the
  // target file, which is checked below.
  ASSERT_EQ(symlink(host("/data/keep").c_str(), host("/data/top/a/link").c_str()), 0);
  // The parent lacks write permission for others while the folder inside has it, so the refusal
  // can only come from the parent.
  mkdir_p("/data/shut", 0755);
  mkdir_p("/data/shut/inner");
  put("/data/shut/inner/f", "f");
  run([&] {
    EXPECT_EQ(bta_fs_co_rmdir("/data/top", kApp), BTA_FS_CO_OK);
    EXPECT_EQ(bta_fs_co_rmdir("/data/shut/inner", kApp), BTA_FS_CO_EACCES);
    EXPECT_EQ(bta_fs_co_rmdir("/data/missing", kApp), BTA_FS_CO_FAIL);
  });
  EXPECT_FALSE(exists("/data/top"));
  EXPECT_TRUE(exists("/data/keep/target"));
  // The refusal must come before anything is deleted, so the content of the folder is still there.
  EXPECT_TRUE(exists("/data/shut/inner/f"));
}

// A link anywhere in a module's path is refused by every call-out that takes
// a path, never followed: the folder it names (here a stand-in for the bond
// store) keeps everything. Both as the last part and as a folder on the way.
TEST_F(FsCo, LinksInThePathAreNeverFollowed) {
  struct Case {
    const char* what;
    std::function<uint16_t()> call;
  };
  auto access = [](const char* p) {
    BOOLEAN is_dir = FALSE;
    return bta_fs_co_access(p, BTA_FS_ACC_RDWR, &is_dir, kApp);
  };
  // Closes whatever was opened, so that a case which wrongly succeeds does not leave a descriptor
  // to the following ones.
  auto open_create = [](const char* p) {
    uint16_t st = 0xEEEE;
    bta_fs_co_open(p, 0x1102, 0, kOpen, kApp);
    const Answer a = one();
    st = a.status;
    if (a.fd >= 0) bta_fs_co_close(a.fd, kApp);
    return st;
  };
  // The calls are only stored here and run later through run(), as the open case needs the
  // protocol task's mailbox for its answer.
  const Case cases[] = {
      {"rmdir of the link", [] { return bta_fs_co_rmdir("/data/ftp/lnk", kApp); }},
      {"rmdir below the link", [] { return bta_fs_co_rmdir("/data/ftp/lnk/sub", kApp); }},
      {"unlink below the link", [] { return bta_fs_co_unlink("/data/ftp/lnk/key", kApp); }},
      {"mkdir below the link", [] { return bta_fs_co_mkdir("/data/ftp/lnk/new", kApp); }},
      {"access of the link", [&] { return access("/data/ftp/lnk"); }},
      {"access below the link", [&] { return access("/data/ftp/lnk/key"); }},
      {"open below the link", [&] { return open_create("/data/ftp/lnk/key"); }},
  };
  mkdir_p("/data/ftp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Writable all through, so that only the link stands in the way.
    mkdir_p("/data/bonds");
    mkdir_p("/data/bonds/sub");
    put("/data/bonds/key", "k");
    put("/data/bonds/sub/key2", "k2");
    // Each round starts with a fresh link, since a failing case might have removed it. In the
    // first round there is none yet, so the result is ignored.
    unlink(host("/data/ftp/lnk").c_str());
    ASSERT_EQ(symlink(host("/data/bonds").c_str(), host("/data/ftp/lnk").c_str()), 0);
    // Stays at this value if the call never ran, which then fails the comparison.
    uint16_t st = 0xEEEE;
    run([&] { st = c.call(); });
    EXPECT_EQ(st, BTA_FS_CO_FAIL);
    EXPECT_TRUE(exists("/data/bonds/sub/key2"));
    EXPECT_FALSE(exists("/data/bonds/new"));
    std::ifstream f(host("/data/bonds/key"));
    std::string text;
    f >> text;
    // The open case asks for writing with the creating flags, so the content is compared and not
    // just the file's presence.
    EXPECT_EQ(text, "k");
  }
  // Listing through the link ends at once, showing nothing of what it names.
  uint16_t end = 0;
  // The set must be empty, without even "." or "..", because no entry may be confirmed for a
  // refused folder.
  EXPECT_TRUE(list("/data/ftp/lnk", &end).empty());
  EXPECT_EQ(end, BTA_FS_CO_EODIR);
}

// With the root at "/" a link is refused just the same: nothing decides by
// where a path seems to lead. No task runs here, so the root can be changed.
TEST(FsCoRoot, LinksAreRefusedWithTheRootAtSlash) {
  char tmpl[] = "/tmp/hvpd-fsco-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(mkdir((dir + "/bonds").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((dir + "/bonds/sub").c_str(), 0777), 0);
  std::ofstream(dir + "/bonds/sub/key") << "k";
  // The access rule reads the others' bits of folders the Bluetooth user does not own.
  for (const char* d : {"", "/bonds", "/bonds/sub"}) ASSERT_EQ(chmod((dir + d).c_str(), 0777), 0);
  ASSERT_EQ(symlink((dir + "/bonds").c_str(), (dir + "/lnk").c_str()), 0);
  const char* old_root = getenv("HVPD_ROOT");
  // Copied before setenv, which may invalidate the string getenv returned. The old pointer is
  // afterwards only compared with null, to tell an unset variable from an empty one.
  const std::string saved = old_root != nullptr ? old_root : "";
  setenv("HVPD_ROOT", "/", 1);
  EXPECT_EQ(bta_fs_co_rmdir((dir + "/lnk").c_str(), kApp), BTA_FS_CO_FAIL);
  EXPECT_EQ(bta_fs_co_rmdir((dir + "/lnk/sub").c_str(), kApp), BTA_FS_CO_FAIL);
  struct stat st {};
  // stat follows the real path, so this shows that the refused calls deleted nothing behind the
  // link.
  EXPECT_EQ(stat((dir + "/bonds/sub/key").c_str(), &st), 0);
  // The same folder named by its real path is removed, so the two refusals above came from the
  // link and not from the root or the modes.
  EXPECT_EQ(bta_fs_co_rmdir((dir + "/bonds/sub").c_str(), kApp), BTA_FS_CO_OK);
  EXPECT_NE(stat((dir + "/bonds/sub").c_str(), &st), 0);
  // The environment belongs to the whole process, so later tests must find it as it was, including
  // unset.
  if (old_root != nullptr) {
    setenv("HVPD_ROOT", saved.c_str(), 1);
  } else {
    unsetenv("HVPD_ROOT");
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(FsCo, UnlinkNeedsAWritableParent) {
  mkdir_p("/data/open");
  // The parent's mode decides about the removal, not the file's: others cannot write to this
  // folder, so y stays.
  mkdir_p("/data/shut", 0755);
  put("/data/open/x", "x");
  put("/data/shut/y", "y");
  run([&] {
    EXPECT_EQ(bta_fs_co_unlink("/data/open/x", kApp), BTA_FS_CO_OK);
    EXPECT_EQ(bta_fs_co_unlink("/data/shut/y", kApp), BTA_FS_CO_EACCES);
    EXPECT_EQ(bta_fs_co_unlink(nullptr, kApp), BTA_FS_CO_FAIL);
  });
  EXPECT_FALSE(exists("/data/open/x"));
  EXPECT_TRUE(exists("/data/shut/y"));
}

TEST_F(FsCo, ListingShowsFoldersAndOnlyTheFilesOfTheBrowseList) {
  mkdir_p("/data/misc/bluetoothd");
  mkdir_p("/sdcard/share/sub");
  // a.txt is on the list, b.txt is not, and a.tx is only the beginning of a listed name, so a
  // comparison that stops early would show it. The folder sub appears without being listed.
  put("/sdcard/share/a.txt", "a");
  put("/sdcard/share/b.txt", "bb");
  put("/sdcard/share/a.tx", "prefix of a listed name");
  // Longer than the list buffer: read with room for its end.
  put("/data/misc/bluetoothd/browselist.txt", "a.txt\n" + std::string(9000, 'z'));
  uint16_t end = 0;
  auto names = list("/sdcard/share", &end);
  EXPECT_EQ(end, BTA_FS_CO_EODIR);
  EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "sub", "a.txt"}));
}

TEST_F(FsCo, ListingWithoutBrowseListShowsOnlyFolders) {
  mkdir_p("/sdcard/files");
  put("/sdcard/files/a.txt", "a");
  put("/sdcard/files/b.txt", "b");
  uint16_t end = 0;
  auto names = list("/sdcard/files", &end);
  EXPECT_EQ(end, BTA_FS_CO_EODIR);
  // Both files are hidden when there is no list: its absence means no files, not all files.
  EXPECT_EQ(names, (std::multiset<std::string>{".", ".."}));
  // A folder that cannot be opened ends the listing at once.
  names = list("/sdcard/none", &end);
  EXPECT_EQ(end, BTA_FS_CO_EODIR);
  EXPECT_TRUE(names.empty());
}

// ---- what the call-outs do not do answers at once ---------------------------

// A finished object takes its name at once; names outside the root, or
// through a link, are refused; a link at the target is replaced, not followed.
TEST_F(FsCo, RenameStaysUnderTheRootAndReplacesWhole) {
  mkdir_p("/data/in");
  put("/data/in/.obj.part", "new");
  put("/data/in/obj.bin", "old");
  put("/victim", "keep");
  // Renaming onto this link must replace the link itself; writing through it would change /victim.
  ASSERT_EQ(symlink(host("/victim").c_str(), host("/data/in/link.bin").c_str()), 0);
  put("/data/in/.l.part", "x");
  struct Case {
    const char* from;
    const char* to;
    uint16_t status;
  };
  // The order counts: the first row puts the new content into obj.bin, which the third row then
  // uses as its source. Its refusal is thus due to the destination and not to a missing file.
  for (const Case& c : {Case{"/data/in/.obj.part", "/data/in/obj.bin", BTA_FS_CO_OK},
                        Case{"/data/in/.l.part", "/data/in/link.bin", BTA_FS_CO_OK},
                        Case{"/data/in/obj.bin", "/data/../../outside.bin", BTA_FS_CO_FAIL},
                        Case{"/data/in/missing", "/data/in/x", BTA_FS_CO_FAIL}}) {
    SCOPED_TRACE(c.to);
    run([&] {
      bta_fs_co_rename(c.from, c.to, 0, kAction, kApp);
      const Answer a = one();
      EXPECT_EQ(a.event, kAction);
      EXPECT_EQ(a.status, c.status);
    });
  }
  std::ifstream f(host("/data/in/obj.bin"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "new");
  EXPECT_FALSE(exists("/data/in/.obj.part"));
  std::ifstream v(host("/victim"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(v), {}), "keep");
  struct stat st {};
  ASSERT_EQ(lstat(host("/data/in/link.bin").c_str(), &st), 0);
  // The name now holds the moved file itself, no longer a link.
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FsCo, MissingFilesAndPermissionsFailAtOnce) {
  run([&] {
    bta_fs_co_copy("/a", "/b", 0, kAction, kApp);
    bta_fs_co_rename("/a", "/b", 0, kAction, kApp);
    bta_fs_co_set_perms("/a", 0, kAction, kApp);
    const auto v = answers();
    // Each of the three calls posts its own answer before it returns, failures included, so a
    // module waiting for one is never left hanging.
    ASSERT_EQ(v.size(), 3u);
    for (const Answer& a : v) {
      EXPECT_EQ(a.event, kAction);
      EXPECT_EQ(a.status, BTA_FS_CO_FAIL);
    }
    bta_fs_ci_direntry(BTA_FS_CO_OK, 0xFFFF);
    EXPECT_EQ(one().event, 0x0807);
  });
}

// Permissions reach a file or folder under the root, never what a link names.
TEST_F(FsCo, SetPermsChangesOnlyWhatIsUnderTheRootAndFollowsNoLink) {
  mkdir_p("/sdcard/ft/sub");
  mkdir_p("/outside");
  put("/sdcard/ft/a.txt", "aaa");
  put("/outside/secret", "secret");
  // A mode of its own, different from all the rows ask for, so that a change through the link or
  // the ".." path is visible at the end.
  ASSERT_EQ(chmod(host("/outside/secret").c_str(), 0600), 0);
  ASSERT_EQ(symlink(host("/outside/secret").c_str(), host("/sdcard/ft/link").c_str()), 0);
  struct Case {
    const char* path;
    // Each byte holds one class's rights. For the file, 0x030100 gives 3 to the user, 1 to the
    // group and 0 to others, which becomes 6, 4 and 0. A folder also gets the search bit: 1
    // becomes 5, so 0x010101 is 0555.
    uint32_t perms;  // user << 16 | group << 8 | other
    tBTA_FS_CO_STATUS status;
    mode_t mode;
  };
  for (const Case& c : {Case{"/sdcard/ft/a.txt", 0x030100, BTA_FS_CO_OK, 0640},
                        Case{"/sdcard/ft/sub", 0x010101, BTA_FS_CO_OK, 0555},
                        Case{"/sdcard/ft/link", 0x030303, BTA_FS_CO_FAIL, 0},
                        Case{"/sdcard/ft/../../outside/secret", 0x030303, BTA_FS_CO_FAIL, 0}}) {
    SCOPED_TRACE(c.path);
    run([&] {
      bta_fs_co_set_perms(c.path, c.perms, kAction, kApp);
      EXPECT_EQ(one().status, c.status);
    });
    struct stat st {};
    // The refused rows carry mode 0 only as a filler; what they must leave alone is checked after
    // the loop.
    if (c.status == BTA_FS_CO_OK) {
      ASSERT_EQ(lstat(host(c.path).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(host("/outside/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Copy and rename stay inside the root and never go through a link: a
// rename replaces its destination (a whole put over the file it replaces),
// a copy never does, and neither writes where a link points.
TEST_F(FsCo, CopyAndRenameStayInsideTheRootAndFollowNoLink) {
  mkdir_p("/sdcard/ft");
  mkdir_p("/outside");
  put("/sdcard/ft/a.txt", "aaa");
  put("/sdcard/ft/old.txt", "old");
  put("/outside/secret", "secret");
  // Two kinds of link: this one stands as the last part of a path, the next as a folder on the
  // way.
  ASSERT_EQ(symlink(host("/outside/secret").c_str(), host("/sdcard/ft/link").c_str()), 0);
  ASSERT_EQ(symlink(host("/outside").c_str(), host("/sdcard/ft/dir").c_str()), 0);
  struct Case {
    const char* what;
    bool copy;
    const char* src;
    const char* dst;
    uint16_t status;
  } const cases[] = {
      {"copy", true, "/sdcard/ft/a.txt", "/sdcard/ft/b.txt", BTA_FS_CO_OK},
      {"copy over a file", true, "/sdcard/ft/a.txt", "/sdcard/ft/old.txt", BTA_FS_CO_FAIL},
      {"copy onto a link", true, "/sdcard/ft/a.txt", "/sdcard/ft/link", BTA_FS_CO_FAIL},
      {"copy from a link", true, "/sdcard/ft/link", "/sdcard/ft/c.txt", BTA_FS_CO_FAIL},
      {"copy through a linked folder", true, "/sdcard/ft/a.txt", "/sdcard/ft/dir/x", BTA_FS_CO_FAIL},
      {"copy up", true, "/sdcard/ft/a.txt", "/sdcard/ft/../../outside/y", BTA_FS_CO_FAIL},
      {"rename through a linked folder", false, "/sdcard/ft/a.txt", "/sdcard/ft/dir/z", BTA_FS_CO_FAIL},
      {"rename over a file", false, "/sdcard/ft/b.txt", "/sdcard/ft/old.txt", BTA_FS_CO_OK},
  };
  // The rows build on each other: the first copy makes b.txt, and the last rename moves it over
  // old.txt. That is why old.txt ends with "aaa" and b.txt is gone, while the failed copy onto
  // old.txt in between must not have touched it.
  for (const Case& c : cases) {
    run([&] {
      if (c.copy) {
        bta_fs_co_copy(c.src, c.dst, 0, kAction, kApp);
      } else {
        bta_fs_co_rename(c.src, c.dst, 0, kAction, kApp);
      }
      const Answer a = one();
      EXPECT_EQ(a.event, kAction) << c.what;
      EXPECT_EQ(a.status, c.status) << c.what;
    });
  }
  std::ifstream f(host("/sdcard/ft/old.txt"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "aaa");
  std::ifstream s(host("/outside/secret"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(s)), {}), "secret");
  // The rows that led through the linked folder or upwards must not have created anything on the
  // other side.
  EXPECT_FALSE(exists("/outside/x"));
  EXPECT_FALSE(exists("/outside/y"));
  EXPECT_FALSE(exists("/outside/z"));
  EXPECT_FALSE(exists("/sdcard/ft/b.txt"));
  EXPECT_FALSE(exists("/sdcard/ft/c.txt"));
}

// ---- reliable sessions -------------------------------------------------------

// A suspended session is stored with its operation's open file: resuming it
// reopens that file where it stood, or fails when that cannot be, and the
// stored record goes either way. Table: a get (the file read) and a put (a
// part file written), with the file and the record as the cases leave them.
struct ResumeCase {
  const char* name;
  bool put;
  // Runs on the test's thread once the file is closed and the record written, so it changes only
  // what is on disk.
  std::function<void(FsCo&)> meddle;  // between the suspend and the resume
  bool resumes;
};

// The number at the end matches kApp, the application id the calls pass.
const std::string kSessRecord = "/data/misc/bluetoothd/ft_session_8";
const char* const kGetFile = "/data/ftp/big.bin";
const char* const kPartFile = "/data/ftp/.part";
const char* const kPutTarget = "/data/ftp/put.bin";
// answers() would read only a status from these two messages, so the tests that need more of them
// take them from the mailbox directly.
constexpr uint16_t kResumeEvt = 0x0806, kSessEvt = 0x0810;
const BD_ADDR kPeer = {1, 2, 3, 4, 5, 6};

// Each failing row changes one thing and leaves the rest valid, so the refusal can be traced to
// that change. Unequal size is enough to refuse, whether the file grew or shrank.
std::vector<ResumeCase> resume_cases() {
  return {
      {"GetWithTheFileAsItWas", false, [](FsCo&) {}, true},
      {"PutWithThePartAsItWas", true, [](FsCo&) {}, true},
      {"GetOfAFileGone", false, [](FsCo& t) { unlink(t.host(kGetFile).c_str()); }, false},
      {"PutOfAPartGone", true, [](FsCo& t) { unlink(t.host(kPartFile).c_str()); }, false},
      {"GetOfAFileThatChangedSize", false, [](FsCo& t) { std::ofstream(t.host(kGetFile), std::ios::app) << "more"; },
       false},
      {"PutOfAPartThatChangedSize", true, [](FsCo& t) { truncate(t.host(kPartFile).c_str(), 10); }, false},
      {"GetOfAFileNowALink", false,
       [](FsCo& t) {
         // The link leads to the same bytes with the same size, so only its being a link can stop
         // the resume.
         rename(t.host(kGetFile).c_str(), t.host("/data/ftp/moved.bin").c_str());
         symlink(t.host("/data/ftp/moved.bin").c_str(), t.host(kGetFile).c_str());
       },
       false},
      {"RecordIsALink", false,
       [](FsCo& t) {
         const std::string rec = t.host(kSessRecord), aside = t.host("/data/aside");
         // The record itself stays intact under another name, so a reader that followed the link
         // would find valid content and resume.
         rename(rec.c_str(), aside.c_str());
         symlink(aside.c_str(), rec.c_str());
       },
       false},
      {"RecordIsAFifo", false,
       [](FsCo& t) {
         // A FIFO in place of the record: a plain open for reading would wait for a writer and
         // block the protocol task.
         unlink(t.host(kSessRecord).c_str());
         mkfifo(t.host(kSessRecord).c_str(), 0600);
       },
       false},
      {"RecordReadableByOthers", false, [](FsCo& t) { chmod(t.host(kSessRecord).c_str(), 0644); }, false},
      {"RecordCutShort", false, [](FsCo& t) { truncate(t.host(kSessRecord).c_str(), 40); }, false},
  };
}

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class FsResume : public FsCo, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(FsResume, ReopensWhereItStoppedOrFailsLeavingNothing) {
  const ResumeCase& c = GetParam();
  mkdir_p("/data/ftp");
  std::string data;
  // The pattern repeats every 23 bytes, which does not divide 1000, so the three chunks start with
  // different letters: a, l and w. A resume at the wrong chunk therefore shows in the content.
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>('a' + i % 23));
  if (!c.put) put(kGetFile, data);
  uint8_t sess[32] = {};
  // Each byte differs from the others, so the time-out read out of this block below shows exactly
  // where it was taken from.
  for (int i = 0; i < 32; ++i) sess[i] = static_cast<uint8_t>(0x40 + i);
  uint32_t offset = 0;
  run([&] {
    bta_fs_co_open(c.put ? kPartFile : kGetFile, c.put ? 0x1102 : 0, 0, kOpen, kApp);
    const Answer o = one();
    ASSERT_EQ(o.status, BTA_FS_CO_OK);
    uint8_t buf[1000];
    std::memcpy(buf, data.data(), sizeof buf);
    // Two of the three chunks are transferred, which leaves the file at offset 2000 with 1000
    // bytes to go.
    for (int i = 0; i < 2; ++i) {
      if (c.put) {
        bta_fs_co_write(o.fd, reinterpret_cast<const uint8_t*>(data.data()) + 1000 * i, 1000, kWrite, 0, kApp);
      } else {
        bta_fs_co_read(o.fd, buf, 1000, kRead, 0, kApp);
      }
      EXPECT_EQ(one().status, BTA_FS_CO_OK);
    }
    uint32_t timeout = 0;
    // The suspend must come while the descriptor is open, because the offset is taken from it. For
    // a get no name is passed, so the one given back at the resume has to come from the open.
    bta_fs_co_suspend(kPeer, sess, 7, &timeout, &offset, c.put ? 3 : 2, o.fd, c.put ? kPutTarget : nullptr, 3000,
                      kApp);
    // With 0 passed in, the value comes from bytes 24 to 27 of the session block, highest first:
    // 0x40 + 24 is 0x58, then 0x59, 0x5A and 0x5B.
    EXPECT_EQ(timeout, 0x58595A5Bu) << "the session record's time-out when none is given";
    bta_fs_co_close(o.fd, kApp);
  });
  EXPECT_EQ(offset, 2000u);
  struct stat st {};
  ASSERT_EQ(lstat(host(kSessRecord).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Only the owner may read the record; a row of the table loosens this to 0644 and expects the
  // record to be refused.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  c.meddle(*this);

  uint8_t oper = 0;
  Answer resumed;
  std::string obj;
  uint32_t at = 0, len = 0, stored_ssn = 0;
  run([&] {
    // The server asks for the stored session at enable, then hears of its resume.
    bta_fs_co_resume(kSessEvt, kApp);
    // Says that the peer resumes this session and fills oper from the stored record; resume_op
    // then reopens the object.
    bta_fs_co_session_info(kPeer, sess, 7, TRUE, &oper, kApp);
    bta_fs_co_resume_op(0, kResumeEvt, kApp);
    // All three calls have been made by now, so both answers are waiting here and are told apart
    // by their event.
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) {
      if (p->event == kSessEvt) {
        auto* m = reinterpret_cast<tBTA_FS_CI_RESUME_EVT*>(p);
        if (m->status == BTA_FS_CO_OK) {
          EXPECT_EQ(std::memcmp(m->bd_addr, kPeer, 6), 0);
          EXPECT_EQ(std::memcmp(m->sess_info, sess, 32), 0);
          EXPECT_EQ(m->sess_u32[1], 2000u) << "the object offset";
          stored_ssn = m->sess_u8[0];
        } else {
          // A value outside the byte range of a real sequence number, so a refused record cannot
          // look like one.
          stored_ssn = 0xFFFF;
        }
      } else if (p->event == kResumeEvt) {
        auto* m = reinterpret_cast<tBTA_FS_CI_RESUME_OP_EVT*>(p);
        resumed.status = m->status;
        resumed.fd = m->fd;
        resumed.size = m->file_size;
        at = m->offset;
        len = m->obj_len;
        // The name is copied into a string because the message is freed right after.
        if (m->p_file != nullptr) obj = m->p_file;
      }
      GKI_freebuf(p);
    }
    if (resumed.status == BTA_FS_CO_OK && !c.put) {
      uint8_t buf[1000];
      bta_fs_co_read(resumed.fd, buf, 1000, kRead, 0, kApp);
      const Answer r = one();
      EXPECT_EQ(r.num, 1000);
      // Reading 1000 bytes without a seek must give exactly the bytes from 2000 on, which proves
      // the descriptor was already placed there.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.num), data.substr(2000)) << "the rest of the file";
    }
    if (resumed.status == BTA_FS_CO_OK && c.put) {
      // Written without a seek as well: if the resume had left the position at 0, the part file
      // would not match the data below.
      bta_fs_co_write(resumed.fd, reinterpret_cast<const uint8_t*>(data.data()) + 2000, 1000, kWrite, 0, kApp);
      EXPECT_EQ(one().status, BTA_FS_CO_OK);
    }
    if (resumed.fd >= 0) bta_fs_co_close(resumed.fd, kApp);
  });
  if (c.resumes) {
    EXPECT_EQ(stored_ssn, 7u);
    EXPECT_EQ(oper, c.put ? 3 : 2) << "the stored operation given back";
    ASSERT_EQ(resumed.status, BTA_FS_CO_OK);
    EXPECT_GE(resumed.fd, 0);
    EXPECT_EQ(at, 2000u);
    EXPECT_EQ(len, 3000u);
    EXPECT_EQ(obj, c.put ? kPutTarget : kGetFile);
    if (c.put) {
      std::ifstream in(host(kPartFile), std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, data) << "the part file goes on where it stopped";
    }
  } else {
    EXPECT_NE(resumed.status, BTA_FS_CO_OK);
    EXPECT_LT(resumed.fd, 0);
    // A file that was being read belongs to the user and is not checked here; an unfinished part
    // file is of no use without its session and has to go.
    if (c.put) {
      EXPECT_FALSE(exists(kPartFile)) << "no part of a put that will not go on";
    }
  }
  EXPECT_FALSE(exists(kSessRecord)) << "the record is used up, or removed";
  // Resuming only continues the part file. Nothing in this test renames it, so the final name must
  // not appear.
  EXPECT_FALSE(exists(kPutTarget));
  // Exists only in the row that replaced the record by a link: the link is removed, the file it
  // named stays.
  if (exists("/data/aside")) {
    std::ifstream in(host("/data/aside"), std::ios::binary);
    EXPECT_TRUE(in.good()) << "what a link named is left alone";
  }
  if (!c.put && c.resumes) {
    EXPECT_TRUE(exists(kGetFile));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FsResume, ::testing::ValuesIn(resume_cases()),
                         [](const ::testing::TestParamInfo<ResumeCase>& i) { return std::string(i.param.name); });

// What else ends a stored session: its close, its time-out, a session that is
// not the stored one; and a chunk the peer asks for again is read again.
TEST_F(FsCo, StoredSessionsEndAndChunksAreServedAgain) {
  mkdir_p("/data/ftp");
  put(kGetFile, std::string(3000, 'g'));
  uint8_t sess[32] = {9, 9, 9};
  uint8_t other[32] = {8, 8, 8};
  run([&] {
    // Closed: the record and the part file go.
    bta_fs_co_open(kPartFile, 0x1102, 0, kOpen, kApp);
    const Answer o = one();
    ASSERT_EQ(o.status, BTA_FS_CO_OK);
    const uint8_t b[10] = {};
    bta_fs_co_write(o.fd, b, 10, kWrite, 0, kApp);
    answers();
    uint32_t timeout = 0xFFFFFFFF, offset = 0;
    bta_fs_co_suspend(kPeer, sess, 3, &timeout, &offset, 3, o.fd, kPutTarget, 10, kApp);
    bta_fs_co_close(o.fd, kApp);
    uint8_t oper = 0;
    // The calls that do not match come first, since the matching one at the end uses up the
    // record. The session block and the peer's address must both agree before the operation is
    // given out.
    bta_fs_co_session_info(kPeer, other, 3, TRUE, &oper, kApp);
    EXPECT_EQ(oper, 0) << "another session is not the stored one";
    const BD_ADDR stranger = {6, 6, 6, 6, 6, 6};
    bta_fs_co_session_info(stranger, sess, 3, TRUE, &oper, kApp);
    EXPECT_EQ(oper, 0) << "nor is the stored one from another peer";
    // Ending a session other than the stored one must leave the record alone.
    bta_fs_co_session_info(kPeer, other, 3, FALSE, nullptr, kApp);
    EXPECT_TRUE(exists(kSessRecord));
    // FALSE with the right peer and session ends it, and the unfinished part file goes along with
    // the record. No operation is given back in this case, so the pointer may be null.
    bta_fs_co_session_info(kPeer, sess, 3, FALSE, nullptr, kApp);
    EXPECT_FALSE(exists(kSessRecord));
    EXPECT_FALSE(exists(kPartFile));
  });
  run([&] {
    // Expired: nothing to resume, nothing left.
    bta_fs_co_open(kPartFile, 0x1102, 0, kOpen, kApp);
    const Answer o = one();
    const uint8_t b[10] = {};
    bta_fs_co_write(o.fd, b, 10, kWrite, 0, kApp);
    answers();
    // One second, so the pause of two seconds below is enough to let it run out.
    uint32_t timeout = 1, offset = 0;
    bta_fs_co_suspend(kPeer, sess, 3, &timeout, &offset, 3, o.fd, kPutTarget, 10, kApp);
    bta_fs_co_close(o.fd, kApp);
  });
  // Sleeps on the test's thread, between two runs, so the protocol task is not held up.
  sleep(2);
  run([&] {
    bta_fs_co_resume(kSessEvt, kApp);
    // The expired session still gets an answer, a failure without an address, and asking for it is
    // what clears the record and the part file away.
    auto* p = static_cast<tBTA_FS_CI_RESUME_EVT*>(GKI_read_mbox(TASK_MBOX_2));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->status, BTA_FS_CO_FAIL);
    EXPECT_EQ(p->p_addr, nullptr);
    GKI_freebuf(p);
    EXPECT_FALSE(exists(kSessRecord));
    EXPECT_FALSE(exists(kPartFile));
  });
  run([&] {
    // The last chunk asked again: read again, once.
    bta_fs_co_open(kGetFile, 0, 0, kOpen, kApp);
    const Answer o = one();
    uint8_t buf[1000];
    bta_fs_co_read(o.fd, buf, 1000, kRead, 0, kApp);
    bta_fs_co_read(o.fd, buf, 1000, kRead, 0, kApp);
    answers();
    // Two chunks have been read, so the file stands at 2000. Asking for number 1 again moves it
    // back by one chunk to 1000; the repeated request must not move it back once more to 0.
    bta_fs_co_sess_ssn(o.fd, 1, kApp);
    bta_fs_co_sess_ssn(o.fd, 1, kApp);
    // A seek by zero from the current place changes nothing and just reports the position.
    EXPECT_EQ(lseek(o.fd, 0, SEEK_CUR), 1000);
    bta_fs_co_close(o.fd, kApp);
  });
}

TEST_F(FsCo, AccessRules) {
  mkdir_p("/data/pub");
  put("/data/pub/r", "r");
  // Others may read but not write, so reading is allowed and the read-write request is refused.
  // The next file gives others nothing, so even reading it is refused.
  chmod(host("/data/pub/r").c_str(), 0604);
  put("/data/pub/n", "n");
  chmod(host("/data/pub/n").c_str(), 0600);
  run([&] {
    BOOLEAN is_dir = FALSE;
    EXPECT_EQ(bta_fs_co_access("/data/pub/r", BTA_FS_ACC_READ, &is_dir, kApp), BTA_FS_CO_OK);
    EXPECT_FALSE(is_dir);
    EXPECT_EQ(bta_fs_co_access("/data/pub/r", BTA_FS_ACC_RDWR, &is_dir, kApp), BTA_FS_CO_EACCES);
    EXPECT_EQ(bta_fs_co_access("/data/pub/n", BTA_FS_ACC_READ, &is_dir, kApp), BTA_FS_CO_EACCES);
    EXPECT_EQ(bta_fs_co_access("/data/pub", BTA_FS_ACC_RDWR, &is_dir, kApp), BTA_FS_CO_OK);
    EXPECT_TRUE(is_dir);
    EXPECT_EQ(bta_fs_co_access("/data/none", BTA_FS_ACC_READ, &is_dir, kApp), BTA_FS_CO_FAIL);
    // The phonebook's SIM repository is not supported here.
    EXPECT_EQ(bta_fs_co_access("telecom/SIM1/pb", BTA_FS_ACC_READ, &is_dir, BTA_FS_CO_PBS_APP_ID), BTA_FS_CO_FAIL);
    // The flag can be TRUE beside a refusal, so a caller has to check the status first.
    EXPECT_TRUE(is_dir);
    // The test creates no such folder: for this application id the phonebook path is accepted by
    // its name and not by what is on disk.
    EXPECT_EQ(bta_fs_co_access("telecom/pb", BTA_FS_ACC_READ, &is_dir, BTA_FS_CO_PBS_APP_ID), BTA_FS_CO_OK);
  });
}

}  // namespace
