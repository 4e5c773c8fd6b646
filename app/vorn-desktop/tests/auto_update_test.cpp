// The headless loop's automatic updates: the executable run as a process against the fake
// server, installing the package it offers over a copy of itself.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "agent_environment.h"
#include "test_support/fake_server.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeServer;
using test_support::Reply;
using testing::HasSubstr;

using test_support::read_file;
using vorn_desktop::testing_env::count_of;
using vorn_desktop::testing_env::kExe;
using vorn_desktop::testing_env::kNodeId;
// The script the package installs; its echo is the "new build\n" that run_agent_copy must read
// back once the copy has been replaced.
constexpr const char* kNewBuild = "#!/bin/sh\necho new build\n";

// Runs the command through the shell and collects its standard output in 256-byte reads until end
// of file. The exit status is dropped, and a failed popen gives an empty string.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// A run of the agent copy, its output in files of the test's folder.
class AgentRun {
 public:
  // Takes over the child; out and err are the files the child writes its streams to.
  AgentRun(test_support::ChildProcess child, fs::path out, fs::path err)
      : child_(std::move(child)), out_(std::move(out)), err_(std::move(err)) {}
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    return child_.wait_for_exit(timeout);
  }
  void send(int signal) { child_.signal(signal); }
  pid_t pid() const { return child_.pid(); }
  std::string stdout_text() const { return read_file(out_); }
  std::string stderr_text() const { return read_file(err_); }
  // Stdout text followed by stderr text, each read afresh from its file at every call.
  std::string output() const { return stdout_text() + stderr_text(); }

 private:
  test_support::ChildProcess child_;
  fs::path out_, err_;
};

class AutoUpdate : public testing::Test {
 protected:
  // root_ must exist before the package is built, since make_package writes its sources and the
  // archive under it.
  AutoUpdate() {
    std::string pattern = (fs::temp_directory_path() / "auto-update-test-XXXXXX").string();
    // mkdtemp fills in the six X characters inside pattern's own buffer and returns that buffer,
    // which becomes root_.
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tmp");
    // The agent replaces this copy, never the build's own executable.
    fs::copy_file(kExe, agent_exe());
    server_.accept_session("t1", kNodeId);
    package_ = make_package();
  }
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  ~AutoUpdate() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path agent_exe() const { return root_ / "bin" / "vorn-desktop"; }

  // A ZIP package "agent/vorn-desktop" (a script saying "new build"), served by the fake
  // server; its record as the validation reply's JSON.
  std::string make_package() {
    // Zipping from inside src makes every entry in the archive start with "agent/".
    const fs::path src = root_ / "src" / "agent";
    fs::create_directories(src);
    std::ofstream(src / "vorn-desktop") << kNewBuild;
    const std::string zip = (root_ / "agent.zip").string();
    EXPECT_EQ(
        std::system(
            ("cd '" + (root_ / "src").string() + "' && zip -q -r '" + zip + "' agent").c_str()),
        0);
    archive_ = read_file(zip);
    // sha256sum prints the digest first, so its first 64 characters are the hex SHA-256 of the
    // archive.
    sha256_ = output_of("sha256sum '" + zip + "'").substr(0, 64);
    server_.on("GET", "/packages/agent.zip").reply(Reply::bytes(200, archive_, "application/zip"));
    return package_json(sha256_);
  }

  // The digest is a parameter so a test can offer a wrong one while the URL, version and size stay
  // those of the served archive.
  std::string package_json(const std::string& sha256) const {
    return R"({"version":"0.29.0","url":")" + server_.base_url() +
           R"(/packages/agent.zip","sha256":")" + sha256 + R"(","size":)" +
           std::to_string(archive_.size()) + "}";
  }

  // The command becomes the wrapper's words, then the agent copy, then args; inserting the
  // executable before the wrapper gives that order. TMPDIR points into root_, so tests can check
  // that the unpacking folder is emptied.
  std::unique_ptr<AgentRun> start(std::vector<std::string> args,
                                  std::vector<std::string> wrapper = {}) {
    auto env = vorn_desktop::testing_env::agent_environment(root_, server_.base_url(),
                                                            {{"TMPDIR", (root_ / "tmp").string()}});
    args.insert(args.begin(), agent_exe().string());
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    ++runs_;
    // Each run gets its own files: the second start writes stdout-2 and stderr-2.
    const fs::path out = root_ / ("stdout-" + std::to_string(runs_));
    const fs::path err = root_ / ("stderr-" + std::to_string(runs_));
    return std::make_unique<AgentRun>(
        test_support::ChildProcess::start(args, env, out.string(), err.string()), out, err);
  }

  // Runs whatever file now sits at the agent's path, to see which build it is.
  std::string run_agent_copy() const { return output_of("'" + agent_exe().string() + "'"); }

  fs::path root_;
  FakeServer server_;
  std::string archive_;
  std::string sha256_;
  std::string package_;
  // Counts calls to start and names their output files.
  int runs_ = 0;
};

TEST_F(AutoUpdate, InstallsAnOfferedOrRequiredPackageAndStops) {
  // Read once, which is valid for both passes because each pass copies kExe again.
  const std::string original = read_file(agent_exe());
  for (const bool required : {false, true}) {
    SCOPED_TRACE(required ? "required" : "offered");
    // Each pass starts from a fresh copy with no .old left over, so the second pass does not see
    // the first pass's install.
    fs::remove(agent_exe());
    fs::remove(agent_exe().string() + ".old");
    fs::copy_file(kExe, agent_exe());
    server_.accept_client(std::string(R"({"update_required":)") + (required ? "true" : "false") +
                          R"(,"update_package":)" + package_ + "}");
    auto agent = start({"--headless", "--auto-update", "-vv"});
    ASSERT_EQ(agent->wait(60s), 0) << agent->stdout_text() << agent->stderr_text();
    const std::string out = agent->output();
    EXPECT_THAT(out, HasSubstr("Updating client using: Package {\n    version: \"0.29.0\",\n"));
    EXPECT_THAT(out, HasSubstr("Client updated successfully. Exiting. Restart might be required."));
    // The update is reported before the headless loop ends, and the loop ends before the worker
    // thread.
    EXPECT_LT(out.find("Client updated successfully"), out.find("Headless loop finished"));
    EXPECT_LT(out.find("Headless loop finished"), out.find("Worked thread finished"));
    EXPECT_EQ(run_agent_copy(), "new build\n");
    // The replaced executable is kept beside the new one under a ".old" suffix.
    EXPECT_EQ(read_file(agent_exe().string() + ".old"), original);
    // The private unpacking folder went again.
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }
}

TEST_F(AutoUpdate, AFailedInstallStopsWith101AndKeepsTheExecutable) {
  const std::string original = read_file(agent_exe());
  std::string wrong = sha256_;
  // Swaps the first digit between '0' and '1' so that it always differs: "0a…" becomes "1a…", and
  // any other first character becomes '0'.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  server_.accept_client(R"({"update_required":false,"update_package":)" + package_json(wrong) +
                        "}");
  auto agent = start({"--headless", "--auto-update"});
  ASSERT_EQ(agent->wait(60s), 101) << agent->stdout_text() << agent->stderr_text();
  EXPECT_THAT(agent->stderr_text(), HasSubstr("Failed to update client. Exiting."));
  // At the default level only the ERROR line is written.
  const std::string out = agent->output();
  EXPECT_THAT(out, HasSubstr("Client update error: ManifestError: SHA-256 mismatch"));
  // Without -v the verbose line announcing the install is absent.
  EXPECT_EQ(out.find("Updating client using"), std::string::npos);
  EXPECT_EQ(read_file(agent_exe()), original);
  // No ".old" file means the executable was never moved aside.
  EXPECT_FALSE(fs::exists(agent_exe().string() + ".old"));
}

TEST_F(AutoUpdate, WithoutTheSwitchAnOfferedPackageIsLeftAlone) {
  const std::string original = read_file(agent_exe());
  server_.accept_client(R"({"update_required":true,"update_package":)" + package_ + "}");
  auto agent = start({"--headless", "-vv"});
  // Waits for the validation request, so the package was offered before the stop signal is sent.
  ASSERT_TRUE(server_.wait_for("POST", "/client/validate", 1, 30s)) << agent->stdout_text();
  agent->send(SIGINT);
  EXPECT_EQ(agent->wait(30s), 0) << agent->stdout_text() << agent->stderr_text();
  EXPECT_EQ(agent->stdout_text().find("Updating client using"), std::string::npos);
  // Without --auto-update the archive is never even fetched.
  EXPECT_TRUE(server_.requests("GET", "/packages/agent.zip").empty());
  EXPECT_EQ(read_file(agent_exe()), original);
}

TEST_F(AutoUpdate, ACtrlCDuringTheUpdateWaitsForIt) {
  // The download is held until the agent has taken the stop request: it comes in the
  // middle of the update.
  test_support::Gate download;
  // This route replaces the one from make_package, and the reply waits until the gate opens.
  server_.on("GET", "/packages/agent.zip")
      .reply(Reply::bytes(200, archive_, "application/zip").held_by(download));
  server_.accept_client(R"({"update_required":false,"update_package":)" + package_ + "}");
  auto agent = start({"--headless", "--auto-update", "-vv"});
  ASSERT_TRUE(server_.wait_for("GET", "/packages/agent.zip", 0, 30s)) << agent->stdout_text();
  agent->send(SIGINT);
  // Only once SIGINT has been taken does the download go on, so the stop arrives while the update
  // is under way.
  EXPECT_TRUE(test_support::wait_until_signal_taken(agent->pid(), SIGINT, 30s));
  download.open();
  ASSERT_EQ(agent->wait(60s), 0) << agent->stdout_text() << agent->stderr_text();
  const std::string out = agent->output();
  EXPECT_EQ(run_agent_copy(), "new build\n");
  // The update still completes; "Stopping worker" appears twice, and its first appearance comes
  // after the update succeeded.
  EXPECT_EQ(count_of(out, "Stopping worker"), 2u) << out;
  EXPECT_LT(out.find("Client updated successfully"), out.find("Stopping worker"));
}

// The agent's download trusts only the system's CAs: the commands that run it in a
// mount namespace of its own where the system's CA bundle is `bundle`, or none where no
// such namespace can be made. The agent keeps the process: unshare and the shell exec it.
std::optional<std::vector<std::string>> trusting_only(const fs::path& bundle) {
  // After -c, the shell gives the script's first argument (the bundle) as $0. The bundle is
  // bind-mounted over the system CA file, and the remaining words (the agent's command) are
  // exec'd.
  const std::string script =
      "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"";
  std::vector<std::string> wrapper = {"/usr/bin/unshare"};
  // An unprivileged caller needs a user namespace mapped to root before it can make a mount
  // namespace.
  if (::geteuid() != 0) wrapper.insert(wrapper.end(), {"--user", "--map-root-user"});
  wrapper.insert(wrapper.end(), {"--mount", "--", "/bin/sh", "-c", script, bundle.string()});
  std::string probe;
  // Each word is single-quoted, and the whole wrapper is tried on /bin/true. A nonzero status
  // means the namespace cannot be made here, and the test is skipped.
  for (const auto& word : wrapper) probe += "'" + word + "' ";
  if (std::system((probe + "/bin/true 2>/dev/null").c_str()) != 0) return std::nullopt;
  return wrapper;
}

// A package on an https host that redirects to "http:@": the download refuses it, and
// the agent stops as after any failed install, its executable as it was.
TEST_F(AutoUpdate, AnUnreadableRedirectFromAnHttpsHostIsAFailedInstall) {
  auto secure = FakeServer::tls();
  const fs::path bundle = root_ / "ca.pem";
  // The TLS server's CA becomes the only bundle the agent sees, so the agent can reach the https
  // host.
  std::ofstream(bundle) << secure->ca_pem();
  auto wrapper = trusting_only(bundle);
  if (!wrapper) GTEST_SKIP() << "no mount namespace can be made here";
  const std::string url = secure->base_url() + "/packages/agent.zip";
  // The https host answers the package request with a redirect to "http:@".
  secure->on("GET", "/packages/agent.zip").reply(Reply::redirect(302, "http:@"));
  server_.accept_client(R"({"update_required":true,"update_package":{"version":"0.29.0","url":")" +
                        url + R"(","sha256":")" + sha256_ + R"(","size":)" +
                        std::to_string(archive_.size()) + "}}");
  const std::string original = read_file(agent_exe());
  auto agent = start({"--headless", "--auto-update"}, *wrapper);
  ASSERT_EQ(agent->wait(60s), 101) << agent->stdout_text() << agent->stderr_text();
  EXPECT_THAT(agent->stderr_text(), HasSubstr("Failed to update client. Exiting."));
  EXPECT_THAT(agent->output(),
              HasSubstr("Client update error: error following redirect for url (" + url +
                        "): refused to follow the redirect to http:: it leads from https to http"));
  // Exactly one request reaches the https host, so the redirect was refused rather than retried.
  EXPECT_EQ(secure->requests("GET", "/packages/agent.zip").size(), 1u);
  EXPECT_EQ(read_file(agent_exe()), original);
  EXPECT_FALSE(fs::exists(agent_exe().string() + ".old"));
  // The failed download still leaves the private unpacking folder empty.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

}  // namespace
