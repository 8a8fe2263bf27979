// Nothing names a place outside the datastore root: "..", absolute paths, symlinks; and the
// 259-unit full-path limit.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/platform_files/root_fixture.h"

namespace tarnwell::platform::files {
namespace {

namespace fs = std::filesystem;

class FileConfinement : public FileRoot {
 protected:
  void SetUp() override {
    FileRoot::SetUp();
    put("inside.txt", "in");
    put("sub/in_sub.txt", "sub");
    fs::create_directories(tmp_.path() / "outside");
    test::write_file(tmp_.path() / "outside" / "victim.txt", "victim");
    test::write_file(tmp_.path() / "outside.txt", "out");
    fs::create_directory_symlink(tmp_.path() / "outside", at("link_out"));  // absolute, out
    fs::create_directory_symlink("/etc", at("link_etc"));
    fs::create_symlink("inside.txt", at("link_in"));             // relative, in
    fs::create_directory_symlink("sub", at("link_dir_in"));      // relative, in
    fs::create_directory_symlink(at("sub"), at("link_abs_in"));  // absolute, in
    fs::create_directory_symlink("../..", at("sub/escape"));     // relative, out
  }
};

TEST_F(FileConfinement, OpenStaysBeneathTheRoot) {
  struct Case {
    const char* path;
    uint32_t status;
  };
  const Case table[] = {
      {"../outside.txt", 5},
      {"sub/../../outside.txt", 5},
      {"..", 5},
      {"sub/escape/outside.txt", 5},  // a symlink that climbs out
      {"link_out/victim.txt", 5},     // a symlink to an absolute place outside
      {"link_etc/passwd", 5},
      {"link_abs_in/in_sub.txt", 5},  // absolute targets are refused even inside
      {"link_in", 5},                 // the final component is never followed
      {"link_out", 5},
      {"/etc/passwd", 3},  // read beneath the root: there is no etc here
      {"/proc/self/root/etc/passwd", 3},
      {"sub/../inside.txt", 0},       // ".." that stays inside is fine
      {"link_dir_in/in_sub.txt", 0},  // so is a relative symlink that stays inside
      {"//sub//./in_sub.txt", 0},
      {"", 0},  // the root itself
      {"/", 0},
  };
  for (const auto& c : table) {
    std::shared_ptr<OsFile> file;
    Status status = root_->open(c.path, Disposition::kOpenExisting, &file);
    EXPECT_EQ(status.code(), c.status) << c.path;
    EXPECT_EQ(file != nullptr, c.status == 0) << c.path;
  }
  for (const auto& c : table) {
    FileInfo info;
    Status status = root_->stat(c.path, &info);
    EXPECT_EQ(status.code(), c.status) << "stat " << c.path;
  }
}

TEST_F(FileConfinement, NoOperationReachesOutside) {
  const fs::path victim = tmp_.path() / "outside" / "victim.txt";
  std::shared_ptr<OsFile> file;
  EXPECT_EQ(root_->open("link_out/new.txt", Disposition::kCreateNew, &file).code(), 5u);
  EXPECT_EQ(root_->open("../new.txt", Disposition::kOpenAlways, &file).code(), 5u);
  EXPECT_EQ(root_->open("link_out/victim.txt", Disposition::kCreateAlways, &file).code(), 5u);
  EXPECT_EQ(root_->create_directory("link_out/made").code(), 5u);
  EXPECT_EQ(root_->create_directory("../made").code(), 5u);
  EXPECT_EQ(root_->delete_file("link_out/victim.txt").code(), 5u);
  EXPECT_EQ(root_->delete_file("sub/escape/outside.txt").code(), 5u);
  EXPECT_EQ(root_->remove_directory("link_out").code(), 267u);  // the link is no folder here
  EXPECT_EQ(root_->rename("inside.txt", "link_out/stolen.txt", false).code(), 5u);
  EXPECT_EQ(root_->rename("link_out/victim.txt", "mine.txt", false).code(), 5u);
  EXPECT_EQ(root_->set_attributes("link_out/victim.txt", kAttrReadOnly).code(), 5u);
  EXPECT_EQ(root_->copy("inside.txt", "link_out/copied.txt", CopyMode::kFailIfExists).code(), 5u);
  EXPECT_EQ(root_->copy("link_out/victim.txt", "got.txt", CopyMode::kFailIfExists).code(), 5u);
  EXPECT_EQ(root_->copy("link_out", "got", CopyMode::kFailIfExists).code(), 5u);
  uint64_t bytes = 0;
  EXPECT_EQ(root_->usage("link_out", &bytes).code(), 5u);
  EXPECT_EQ(root_->usage("..", &bytes).code(), 5u);
  std::unique_ptr<DirectoryListing> listing;
  EXPECT_EQ(root_->list("link_out", "*", &listing).code(), 5u);
  EXPECT_EQ(root_->list("sub/escape", "*", &listing).code(), 5u);
  EXPECT_EQ(root_->list("..", "*", &listing).code(), 5u);

  EXPECT_EQ(test::read_file(victim), "victim");
  EXPECT_EQ(test::read_file(tmp_.path() / "outside.txt"), "out");
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside" / "new.txt"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside" / "made"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "made"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "new.txt"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside" / "copied.txt"));
  EXPECT_FALSE(fs::exists(at("got.txt")));
  EXPECT_TRUE(fs::exists(at("inside.txt")));
  EXPECT_TRUE((fs::status(victim).permissions() & fs::perms::owner_write) != fs::perms::none);
}

TEST_F(FileConfinement, TheRootItselfCannotBeRemovedOrRenamed) {
  EXPECT_EQ(root_->remove_directory("").code(), 5u);
  EXPECT_EQ(root_->remove_directory("/").code(), 5u);
  EXPECT_EQ(root_->delete_file("").code(), 5u);
  EXPECT_EQ(root_->rename("", "elsewhere", false).code(), 5u);
  EXPECT_EQ(root_->rename("sub/..", "elsewhere", false).code(), 5u);
  EXPECT_EQ(root_->create_directory("/").code(), 183u);
  EXPECT_TRUE(fs::exists(root_dir_));
}

// The full path is the root path followed by the path as passed ("/srv/share" + "/dir/a.txt"),
// counted in UTF-16 units; 259 is accepted, 260 refused with 206 before anything is touched.
TEST_F(FileConfinement, RefusesFullPathsLongerThan259Units) {
  const size_t root_units = root_->path().size();  // the temporary root is ASCII
  const size_t rest = 100;                         // the last name, in units
  ASSERT_LT(root_units + rest + 3, kMaxFullPath);
  const std::string folder = "/" + std::string(kMaxFullPath - root_units - rest - 2, 'd');
  ASSERT_TRUE(root_->create_directory(folder).ok());
  const std::string longest = folder + "/" + std::string(rest, 'f');
  ASSERT_EQ(root_->full_path_length(longest), 259u);
  std::shared_ptr<OsFile> file;
  EXPECT_TRUE(root_->open(longest, Disposition::kCreateNew, &file).ok());
  const std::string too_long = longest + "g";
  EXPECT_EQ(root_->open(too_long, Disposition::kCreateNew, &file).code(), 206u);
  EXPECT_FALSE(fs::exists(at(too_long.substr(1))));
  FileInfo info;
  EXPECT_EQ(root_->stat(too_long, &info).code(), 206u);
  EXPECT_EQ(root_->create_directory(too_long).code(), 206u);
  EXPECT_EQ(root_->rename(longest, too_long, false).code(), 206u);

  // Units, not bytes: "\u00e9" is 2 bytes but 1 unit; an emoji is 4 bytes and 2 units.
  const std::string accents = folder + "/";
  std::string name;
  for (size_t i = 0; i < rest; ++i) name += "\xC3\xA9";
  EXPECT_EQ(root_->full_path_length(accents + name), 259u);
  EXPECT_NE(root_->open(accents + name, Disposition::kOpenAlways, &file).code(), 206u);
  std::string emoji_name(rest - 1, 'x');
  emoji_name += "\xF0\x9F\x98\x80";
  EXPECT_EQ(root_->full_path_length(accents + emoji_name), 260u);
  EXPECT_EQ(root_->open(accents + emoji_name, Disposition::kOpenAlways, &file).code(), 206u);
}

TEST(FileClientPath, ConvertsSeparatorsAndRefusesBadNames) {
  std::string out;
  ASSERT_TRUE(from_client_path(u"\\dir\\sub/file.txt", true, &out).ok());
  EXPECT_EQ(out, "/dir/sub/file.txt");
  ASSERT_TRUE(from_client_path(u"\\dir\\\u00e9t\u00e9.txt", false, &out).ok());
  EXPECT_EQ(out, "/dir/\xC3\xA9t\xC3\xA9.txt");
  EXPECT_EQ(from_client_path(u"\\dir/file.txt", false, &out).code(), 123u);  // rename target
  EXPECT_EQ(from_client_path(std::u16string(u"\\a\0b", 4), true, &out).code(), 123u);
  EXPECT_EQ(from_client_path(std::u16string(1, char16_t(0xD800)), true, &out).code(), 123u);
}

}  // namespace
}  // namespace tarnwell::platform::files
