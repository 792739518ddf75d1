// The printer's document store on a real folder: the sender's names are
// confined to one element, a document takes its name only when complete,
// and no existing file or planted link is written through.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bpp/bpp_prt_store.h"

namespace {

class PrtStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hvpd-prstore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(bpp_prt_store_init(dir_.c_str()));
  }
  void TearDown() override {
    bpp_prt_store_init(nullptr);
    std::system(("rm -rf " + dir_).c_str());
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    closedir(d);
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Stores a whole document under the sender's name; the path it went to.
  std::string store(const char* peer_name, const std::string& data, bool close_first = true) {
    char path[BPP_STORE_PATH];
    bpp_prt_store_path(peer_name, path, sizeof path);
    const int fd = bpp_prt_store_open(path);
    EXPECT_GE(fd, 0);
    for (size_t at = 0; at < data.size(); at += 8000) {
      const size_t n = std::min<size_t>(8000, data.size() - at);
      EXPECT_TRUE(bpp_prt_store_write(fd, reinterpret_cast<const uint8_t*>(data.data() + at), static_cast<uint16_t>(n)));
    }
    if (close_first) {
      bpp_prt_store_close(fd);
      bpp_prt_store_complete(path);
    } else {
      bpp_prt_store_complete(path);
      bpp_prt_store_close(fd);
    }
    return bpp_prt_store_stored(path);
  }
  std::string dir_;
};

TEST_F(PrtStore, SendersNamesStayOneElementOfTheFolder) {
  struct Case {
    const char* name;
    const char* stored_as;
  };
  const Case cases[] = {
      {"letter.txt", "letter.txt"}, {"../evil.txt", "document"}, {"a/b.txt", "document"},
      {"..", "document"},           {".", "document"},           {"/etc/passwd", "document"},
      {"a\\b", "document"},         {"x\ny", "document"},        {".hidden", "document"},
      {"", "document"},             {nullptr, "document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(none)");
    std::system(("rm -f " + dir_ + "/*").c_str());
    EXPECT_EQ(store(c.name, "abc"), dir_ + "/" + c.stored_as);
    EXPECT_EQ(names(), std::set<std::string>{c.stored_as});
    EXPECT_EQ(read(c.stored_as), "abc");
  }
  // Only paths the store gave out are opened.
  for (const std::string& p : {std::string("/tmp/x"), dir_ + "/../x", dir_ + "/a/b", dir_ + "x"})
    EXPECT_LT(bpp_prt_store_open(p.c_str()), 0) << p;
}

TEST_F(PrtStore, ADocumentTakesItsNameOnlyWhenCompleteAndNeverReplacesAFile) {
  std::string big(200 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  EXPECT_EQ(store("big.bin", big, false), dir_ + "/big.bin");
  EXPECT_EQ(read("big.bin"), big);

  // An existing file and a planted link keep what they hold.
  { std::ofstream(dir_ + "/taken.txt") << "mine"; }
  const std::string outside = dir_ + "-outside";
  { std::ofstream(outside) << "outside"; }
  ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/link.txt").c_str()), 0);
  EXPECT_EQ(store("taken.txt", "new"), dir_ + "/taken.txt.1");
  EXPECT_EQ(store("link.txt", "new"), dir_ + "/link.txt.1");
  EXPECT_EQ(read("taken.txt"), "mine");
  EXPECT_EQ(read("taken.txt.1"), "new");
  std::ifstream o(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(o), {}), "outside");
  unlink(outside.c_str());
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An aborted document leaves nothing; neither does one never completed.
  const auto before = names();
  char path[BPP_STORE_PATH];
  bpp_prt_store_path("aborted.bin", path, sizeof path);
  int fd = bpp_prt_store_open(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(bpp_prt_store_write(fd, reinterpret_cast<const uint8_t*>("half"), 4));
  bpp_prt_store_close(fd);
  bpp_prt_store_drop(path);
  fd = bpp_prt_store_open(path);
  ASSERT_GE(fd, 0);
  bpp_prt_store_drop(path);
  EXPECT_EQ(names(), before);

  // Three documents at a time; a leftover part is removed at the next start.
  std::vector<int> fds;
  for (const char* n : {"p1", "p2", "p3"}) {
    bpp_prt_store_path(n, path, sizeof path);
    fds.push_back(bpp_prt_store_open(path));
    EXPECT_GE(fds.back(), 0);
  }
  bpp_prt_store_path("p4", path, sizeof path);
  EXPECT_LT(bpp_prt_store_open(path), 0);
  EXPECT_EQ(names().size(), before.size() + 3);
  { std::ofstream(dir_ + "/.bpp-part-old") << "x"; }
  ASSERT_TRUE(bpp_prt_store_init(dir_.c_str()));
  EXPECT_EQ(names(), before);
}

}  // namespace
