// Client paths to layer paths: plain and dedicated datastores, slash conversion, traversal,
// the 259-unit limit, the LinkIncome redirection and rename targets.
#include "server/files/path_resolution.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace tarnwell::files {
namespace {

namespace win32 = platform::files::win32;

struct PathCase {
  const char* what;
  std::u16string root;
  bool dedicated;
  std::u16string user;
  std::u16string client;
  uint32_t status;
  std::string expected;  // when status is 0
};

// bob has linked "report.doc" (his /bob/report.doc) to the connection's user.
std::optional<std::string> bobs_link(std::u16string_view sender, std::u16string_view name) {
  // Link lookup handed to resolve_path: only sender bob with file name report.doc, each compared
  // ignoring case, has a link, with source /bob/report.doc.
  if (platform::iequals(sender, u"bob") && platform::iequals(name, u"report.doc")) return "/bob/report.doc";
  return std::nullopt;
}

TEST(PathResolutionTest, ClientPathsBecomeLayerPathsBeneathTheRoot) {
  // A backslash plus 248 x's is 249 units; with the 10-unit root "/srv/share" that makes 259, the
  // limit, and one more unit gives 260 and kFilenameExcedRange. In the dedicated case, 10 + 4 for
  // "/ann" + 246 = 260 is over as well.
  const std::u16string long_client = u"\\" + std::u16string(248, u'x');  // 10 + 249 = 259 units
  // Both separators become '/', '..' is resolved and may not rise above the root, or in a
  // dedicated datastore above the user's folder. A first component of LinkIncome in any case, then
  // a sender and a linked name, redirects to the link's source plus any rest; a bare sender
  // folder, an unlinked name, a deeper LinkIncome or a longer name stay ordinary paths.
  const PathCase cases[] = {
      {"forward slashes", u"/srv/share", false, u"", u"/dir/file.txt", 0, "/dir/file.txt"},
      {"backslashes", u"/srv/share", false, u"", u"\\dir\\file.txt", 0, "/dir/file.txt"},
      {"the root", u"/srv/share", false, u"", u"\\", 0, "/"},
      {"empty path is the root", u"/srv/share", false, u"", u"", 0, "/"},
      {"dedicated", u"/srv/share", true, u"ann", u"\\a.txt", 0, "/ann/a.txt"},
      {"dedicated, root with trailing separator", u"/srv/share/", true, u"ann", u"\\a.txt", 0, "/ann/a.txt"},
      {"dedicated user folder", u"/srv/share", true, u"ann", u"\\", 0, "/ann"},
      {"inner .. stays inside", u"/srv/share", false, u"", u"\\a\\..\\b.txt", 0, "/b.txt"},
      {".. above the root", u"/srv/share", false, u"", u"\\..\\etc\\passwd", win32::kAccessDenied, ""},
      {".. into another user's folder", u"/srv/share", true, u"ann", u"\\..\\bob\\x", win32::kAccessDenied, ""},
      {"deeper .. into another user's folder", u"/srv/share", true, u"ann", u"\\a\\..\\..\\bob",
       win32::kAccessDenied, ""},
      {"absolute Unix path stays beneath", u"/srv/share", false, u"", u"/etc/passwd", 0, "/etc/passwd"},
      {"dedicated without a user", u"/srv/share", true, u"", u"\\a.txt", win32::kAccessDenied, ""},
      {"user name that is a path", u"/srv/share", true, u"a\\b", u"\\x", win32::kAccessDenied, ""},
      {"user name ..", u"/srv/share", true, u"..", u"\\x", win32::kAccessDenied, ""},
      {"259 units", u"/srv/share", false, u"", long_client.substr(0, 249), 0,
       "/" + std::string(248, 'x')},
      {"260 units", u"/srv/share", false, u"", long_client.substr(0, 249) + u"y", win32::kFilenameExcedRange, ""},
      {"user folder counts", u"/srv/share", true, u"ann", long_client.substr(0, 246), win32::kFilenameExcedRange,
       ""},
      // The inbox of links.
      {"LinkIncome redirect", u"/srv/share", true, u"ann", u"\\LinkIncome\\bob\\report.doc", 0, "/bob/report.doc"},
      {"LinkIncome in any case", u"/srv/share", true, u"ann", u"/linkincome/BOB/Report.DOC", 0, "/bob/report.doc"},
      {"LinkIncome with a rest", u"/srv/share", true, u"ann", u"\\LinkIncome\\bob\\report.doc\\x", 0,
       "/bob/report.doc/x"},
      {"LinkIncome sender folder", u"/srv/share", true, u"ann", u"\\LinkIncome\\bob", 0, "/ann/LinkIncome/bob"},
      {"LinkIncome sender folder with separator", u"/srv/share", true, u"ann", u"\\LinkIncome\\bob\\", 0,
       "/ann/LinkIncome/bob"},
      {"LinkIncome without link", u"/srv/share", true, u"ann", u"\\LinkIncome\\bob\\other.doc", 0,
       "/ann/LinkIncome/bob/other.doc"},
      {"LinkIncome deeper in the path", u"/srv/share", true, u"ann", u"\\dir\\LinkIncome\\bob\\report.doc", 0,
       "/ann/dir/LinkIncome/bob/report.doc"},
      {"LinkIncome as a longer name", u"/srv/share", true, u"ann", u"\\LinkIncomes\\bob\\report.doc", 0,
       "/ann/LinkIncomes/bob/report.doc"},
      {"root named LinkIncome", u"/srv/LinkIncome", false, u"", u"\\LinkIncome\\bob\\report.doc", 0,
       "/bob/report.doc"},
      {"root named LinkIncome, plain path", u"/srv/LinkIncome", true, u"ann", u"\\report.doc", 0,
       "/ann/report.doc"},
      {"user named LinkIncome", u"/srv/share", true, u"LinkIncome", u"\\bob\\report.doc", 0,
       "/LinkIncome/bob/report.doc"},
  };
  for (const PathCase& c : cases) {
    // PathSettings takes root, dedicated flag and user name in that order.
    PathSettings settings{c.root, c.dedicated, c.user};
    std::string out;
    Status status = resolve_path(settings, c.client, bobs_link, &out);
    EXPECT_EQ(status.code(), c.status) << c.what;
    // The resolved path is compared only on success; on error out is not checked.
    if (c.status == 0) {
      EXPECT_EQ(out, c.expected) << c.what;
    }
  }
}

// Rename targets get no link lookup; only a backslash separates components, so a '/' gives
// kInvalidName. In a dedicated datastore the target must start with the user's folder spelled
// exactly as the user name and name something inside it; the user name is ignored in a plain one.
// "too long" is 1 + 249 = 250 units, 260 with the root.
TEST(PathResolutionTest, RenameTargetsStayInTheUsersOwnFolder) {
  const PathCase cases[] = {
      {"plain", u"/srv/share", false, u"ann", u"\\new.txt", 0, "/new.txt"},
      {"plain, into a folder", u"/srv/share", false, u"ann", u"\\d\\new.txt", 0, "/d/new.txt"},
      {"slash is no separator", u"/srv/share", false, u"ann", u"\\d/new.txt", win32::kInvalidName, ""},
      {"above the root", u"/srv/share", false, u"ann", u"\\..\\new.txt", win32::kAccessDenied, ""},
      {"dedicated, own folder", u"/srv/share", true, u"ann", u"\\ann\\new.txt", 0, "/ann/new.txt"},
      {"dedicated, not resolved into the user folder", u"/srv/share", true, u"ann", u"\\new.txt",
       win32::kAccessDenied, ""},
      {"dedicated, another user's folder", u"/srv/share", true, u"ann", u"\\bob\\new.txt", win32::kAccessDenied, ""},
      {"dedicated, the folder itself", u"/srv/share", true, u"ann", u"\\ann", win32::kAccessDenied, ""},
      {"dedicated, out through ..", u"/srv/share", true, u"ann", u"\\ann\\..\\bob\\x", win32::kAccessDenied, ""},
      {"dedicated, other spelling", u"/srv/share", true, u"ann", u"\\ANN\\x", win32::kAccessDenied, ""},
      {"dedicated, anonymous", u"/srv/share", true, u"", u"\\x", win32::kAccessDenied, ""},
      {"too long", u"/srv/share", false, u"", u"\\" + std::u16string(249, u'n'), win32::kFilenameExcedRange, ""},
  };
  for (const PathCase& c : cases) {
    PathSettings settings{c.root, c.dedicated, c.user};
    std::string out;
    Status status = resolve_rename_target(settings, c.client, &out);
    EXPECT_EQ(status.code(), c.status) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(out, c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarnwell::files
