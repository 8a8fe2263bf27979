// Integration tests of CGI programs (sh scripts) run by a real tarnwell-httpd: status lines,
// request bodies, the environment, failures, and children that must not be left as zombies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/web_engine/engine_fixture.h"

namespace tarnwell::test {
namespace {

void write_script(const std::filesystem::path& path, const std::string& text, bool executable = true) {
  write_file(path, text);
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// The children of a process, from /proc (zombies included).
int count_children(pid_t parent) {
  int count = 0;
  // Every /proc entry is tried; entries that are not processes have no stat file, so getline fails
  // and they are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself hold spaces or ')', so fields are read
    // after the last ')': state, then parent pid.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // The state is read but not filtered, so zombies count as children too.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) ++count;
  }
  return count;
}

class HttpCgi : public ::testing::Test {
 protected:
  Response request(const std::string& raw) { return parse_response(test::exchange(engine_.port(), raw)); }
  // Every request here needs a digest login as admin:pw, and each script also gets EXTRA=1 in its
  // environment.
  Engine engine_{{"cgi_env=EXTRA=1"}, true, {"--admin", "admin:pw"}};
};

// A Location alone gives 302; a Status header sets the code and is passed on as well; bare LF
// separators reach the client unchanged.
TEST_F(HttpCgi, StatusLineComesFromStatusOrLocation) {
  struct Case {
    const char* output;    // what the script prints (printf format)
    std::string response;  // what the client gets
  } cases[] = {
      {"Location: /elsewhere\\r\\n\\r\\n", "HTTP/1.1 302 OK\r\nLocation: /elsewhere\r\n\r\n"},
      {"Status: 404 Gone\\r\\nLocation: /x\\r\\n\\r\\nnot here",
       "HTTP/1.1 404 OK\r\nStatus: 404 Gone\r\nLocation: /x\r\n\r\nnot here"},
      {"Content-Type: text/plain\\n\\nplain", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\n\nplain"},
  };
  for (const Case& c : cases) {
    // The C++ literal holds backslash escapes, so the script's printf turns them into the real CR
    // and LF.
    write_script(engine_.root() / "s.cgi", std::string("#!/bin/sh\nprintf '") + c.output + "'\n");
    RunResult out = curl({"-i", "--digest", "-u", "admin:pw", engine_.url("/s.cgi")});
    // curl shows the challenge of the first round first; the last response is the script's.
    size_t at = out.out.rfind("HTTP/1.1 ");
    EXPECT_EQ(at == std::string::npos ? out.out : out.out.substr(at), c.response) << c.output;
  }
}

TEST_F(HttpCgi, PostBodyReachesTheScriptAndTheEnvironmentIsSet) {
  std::filesystem::create_directories(engine_.root() / "bin");
  write_script(engine_.root() / "bin" / "echo.cgi",
               "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nhead -c \"$CONTENT_LENGTH\"\n");
  // There is a digit every 1000 bytes: position 12000 holds '2', since 12000 / 1000 % 10 = 2. A
  // lost or reordered piece therefore changes the output.
  std::string body(200000, 'b');
  for (size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('0' + i / 1000 % 10);
  write_file(engine_.dir() / "body", body);
  RunResult posted = curl({"--digest", "-u", "admin:pw", "--data-binary", "@" + (engine_.dir() / "body").string(),
                           engine_.url("/bin/echo.cgi")});
  // Comparing with == keeps a failure from printing 200 KB; only the size is shown.
  EXPECT_TRUE(posted.out == body) << posted.out.size();

  write_script(engine_.root() / "bin" / "env.cgi",
               "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
               "for v in GATEWAY_INTERFACE REQUEST_METHOD QUERY_STRING PATH_INFO SCRIPT_NAME REQUEST_URI "
               "REMOTE_USER AUTH_TYPE HTTP_X_TEST EXTRA CONTENT_LENGTH; do eval echo \"$v=\\$$v\"; done\npwd\n");
  RunResult env = curl({"--digest", "-u", "admin:pw", "-H", "X-Test: yes", engine_.url("/bin/env.cgi/more/info?q=1")});
  // canonical resolves any symlink in the temp path, because pwd reports the real directory.
  std::string root = std::filesystem::canonical(engine_.root()).string();
  // PATH_INFO is what follows the script name, REQUEST_URI drops the query, and CONTENT_LENGTH is
  // empty for a GET.
  EXPECT_EQ(env.out,
            "GATEWAY_INTERFACE=CGI/1.1\nREQUEST_METHOD=GET\nQUERY_STRING=q=1\nPATH_INFO=/more/info\n"
            "SCRIPT_NAME=/bin/env.cgi\nREQUEST_URI=/bin/env.cgi/more/info\nREMOTE_USER=admin\nAUTH_TYPE=Digest\n"
            "HTTP_X_TEST=yes\nEXTRA=1\nCONTENT_LENGTH=\n" +
                root + "/bin\n");
}

TEST_F(HttpCgi, FailingScriptsGetTheirErrorReplies) {
  struct Case {
    const char* name;
    std::string script;
    bool executable;
    std::string reason;
  } cases[] = {
      {"fail.cgi", "#!/bin/sh\nexit 3\n", true, "Error running CGI"},
      {"interp.cgi", "#!/nonexistent/shell\n", true, "Cannot exec CGI"},
      {"plain.cgi", "echo no interpreter line\n", false, "Cannot exec CGI"},
      {"tab.cgi", "#!/bin/sh\nprintf 'Content-Type:\\ttext/plain\\r\\n\\r\\n'\n", true, "Bad headers sent"},
      {"big.cgi", "#!/bin/sh\nprintf 'Status: 1000\\r\\n\\r\\n'\n", true, "Bad headers sent"},
  };
  for (const Case& c : cases) {
    write_script(engine_.root() / c.name, c.script, c.executable);
    RunResult out = curl({"-i", "--digest", "-u", "admin:pw", engine_.url(std::string("/") + c.name)});
    size_t at = out.out.rfind("HTTP/1.1 ");
    // When curl printed no response, the empty text parses to status 0, and the case fails with
    // its name.
    Response r = parse_response(at == std::string::npos ? "" : out.out.substr(at));
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "HTTP/1.1 500 " + c.reason) << c.name;
  }
  EXPECT_NE(engine_.process().err().find("CGI script sent invalid headers: [Content-Type:\ttext/plain"),
            std::string::npos);
  EXPECT_NE(engine_.process().err().find("redirect: CreateProcess("), std::string::npos);
  // Every child has been reaped and every helper has finished.
  EXPECT_TRUE(wait_until([&] { return count_children(engine_.process().pid()) == 0; }));
}

// With cgi_interp, /bin/sh runs the script even without an exec bit; $0 is then the script's full
// path under the root.
TEST(HttpCgiInterpreter, InterpreterOptionRunsScriptsWithoutExecBit) {
  Engine engine{{"cgi_interp=/bin/sh", "cgi_ext=sh"}};
  write_script(engine.root() / "x.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n%s' \"$0\"\n", false);
  Response r = parse_response(test::exchange(engine.port(), "GET /x.sh HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (engine.root() / "x.sh").string());
  // The second request adds Connection: close because a file response keeps the connection open,
  // and exchange reads until the server closes.
  write_script(engine.root() / "y.cgi", "#!/bin/sh\necho hi\n");
  // cgi_ext no longer names .cgi: the script is a plain file now.
  EXPECT_EQ(parse_response(test::exchange(engine.port(), "GET /y.cgi HTTP/1.1\r\nConnection: close\r\n\r\n")).body, "#!/bin/sh\necho hi\n");
}

}  // namespace
}  // namespace tarnwell::test
