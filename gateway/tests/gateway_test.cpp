// kepwebd across real processes: the host daemon, the example owners dhcpd and sysd,
// and the gateway, driven over HTTP with libcurl and, for what no well-behaved client
// sends, over a plain socket. As root the gateway runs as "nobody", as on the device:
// a host access rule lets its group send requests, and the owners admit the group
// (KEP_RPC_GROUP) to their reads.
#include <arpa/inet.h>
#include <crypt.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <json-c/json.h>

#include "kep_host.h"
#include "kep_pf_rpc.h"
#include "processes.h"

namespace {

using namespace kep_test;

struct Reply {
    long status = 0;
    std::string body, headers;
    // The value of a response header ("" when it is missing); names ignore case.
    std::string header(const std::string &name) const {
        const std::string want = "\n" + name + ":";
        for (size_t at = 0; (at = headers.find('\n', at)) != std::string::npos; at++) {
            if (strncasecmp(headers.c_str() + at, want.c_str(), want.size()) != 0) continue;
            size_t start = at + want.size(), end = headers.find('\r', start);
            while (start < end && headers[start] == ' ') start++;
            return headers.substr(start, end - start);
        }
        return "";
    }
};

size_t collect(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

std::string member(const std::string &json, const char *key) {
    json_object *o = json_tokener_parse(json.c_str()), *v = nullptr;
    std::string out = o && json_object_object_get_ex(o, key, &v) ? json_object_get_string(v) : "";
    json_object_put(o);
    return out;
}

std::string hashOf(const char *password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    // The cheapest SHA-512 hashes: the tests log in often.
    return crypt_rn(password, crypt_gensalt_rn("$6$", 1000, nullptr, 0, salt, sizeof salt), &data,
                    sizeof data);
}

const char kRules[] = R"({
  "admin":  {"*": ["read", "write", "exec"]},
  "viewer": {"*": ["read"]},
  "dhcpop": {"dhcp": ["read", "write", "exec"]}
})";

class Gateway : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override {
        dir_ = systemTestFolder("/tmp/kw");
        ASSERT_FALSE(dir_.empty());
        // The unprivileged gateway passes through to the runtime folder and reaches the
        // host's socket, which the host's access rules guard, and the owners' for reads.
        chmod(dir_.c_str(), 0711);
        std::filesystem::create_directory(dir_ + "/run");
        chmod((dir_ + "/run").c_str(), 0711);
        if (geteuid() == 0) {
            const passwd *pw = getpwnam("nobody");
            if (!pw) GTEST_SKIP() << "no user nobody to run the gateway as";
            runAs_ = pw->pw_name;
            std::filesystem::create_directory(dir_ + "/access.d");
            writeText(dir_ + "/access.d/kepweb.json",
                      "{\"group\": " + std::to_string(pw->pw_gid) + ", \"send\": true}");
            chmod((dir_ + "/access.d/kepweb.json").c_str(), 0644);
        }
        writeModel("dhcpd/dhcp.xml.in", dir_, dir_ + "/dhcp.xml");
        writeModel("sysd/system.xml.in", dir_, dir_ + "/system.xml");
        writeText(dir_ + "/rules.json", kRules);
        writeText(dir_ + "/users", "# test users\nadmin:" + hashOf("pw-admin") +
                                       ":admin\nviewer:" + hashOf("pw-viewer") +
                                       ":viewer\ndhcpop:" + hashOf("pw-dhcpop") + ":dhcpop\n");
        std::filesystem::create_directories(dir_ + "/www/js");
        writeText(dir_ + "/www/index.html", "<!doctype html><title>router</title>\n");
        writeText(dir_ + "/www/js/app.js", "console.log(1);\n");
        writeText(dir_ + "/outside.txt", "secret outside the web root\n");
        if (!runAs_.empty())
            setenv("KEP_RPC_GROUP", std::to_string(getpwnam(runAs_.c_str())->pw_gid).c_str(), 1);
        dhcpd_ = spawn({DHCPD_PATH, dir_ + "/dhcp.xml"}, dir_ + "/dhcpd.log");
        sysd_ = spawn({SYSD_PATH, dir_ + "/system.xml"}, dir_ + "/sysd.log");
        unsetenv("KEP_RPC_GROUP");  // for the owners alone
        startHost();
        ASSERT_TRUE(waitServed());
    }

    void TearDown() override {
        if (gateway_ > 0) {
            // A clean stop: under the sanitizers this is where leaks would show.
            kill(gateway_, SIGTERM);
            EXPECT_EQ(reap(gateway_, 5000), 0) << "kepwebd did not end cleanly";
            gateway_ = -1;
        }
        for (pid_t *p : {&kepd_, &dhcpd_, &sysd_}) {
            if (*p > 0) {
                kill(*p, SIGTERM);
                reap(*p, 3000);
            }
            *p = -1;
        }
        if (HasFailure()) {
            for (const char *log : {"kepwebd.log", "kepd.log", "dhcpd.log", "sysd.log"})
                printf("---- %s\n%s", log, readText(dir_ + "/" + log).c_str());
        }
        std::filesystem::remove_all(dir_);
    }

    void startHost() {
        std::vector<std::string> argv = {KEPD_PATH, "-m", dir_ + "/dhcp.xml", "-m", dir_ + "/system.xml"};
        if (!runAs_.empty()) argv.insert(argv.end(), {"-a", dir_ + "/access.d"});
        kepd_ = spawn(argv, dir_ + "/kepd.log");
    }

    bool waitServed() {
        auto until = Clock::now() + std::chrono::milliseconds(10000 * kSlow);
        while (Clock::now() < until) {
            char *dump = nullptr;
            const bool registered = kepHostFetch("kepd.dump", &dump) == 0 &&
                                    strstr(dump, "/dhcp/restart:do") && strstr(dump, "/dhcp/pool/lan:note") &&
                                    strstr(dump, "/system/sync");
            free(dump);
            if (registered &&
                hostRequest(R"({"method":"get","dhcp":{"table":"host"},"system":{"name":"ntp"}})")
                        .find("\"error_code\":0") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Starts kepwebd on a free port of the loopback address; false when it does not serve.
    bool startGateway(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {
            KEPWEBD_PATH,         "-f", "-l",         "127.0.0.1:0", "-u", dir_ + "/users", "-r",
            dir_ + "/rules.json", "-w", dir_ + "/www"};
        if (!runAs_.empty()) argv.insert(argv.end(), {"-U", runAs_});
        argv.insert(argv.end(), extra.begin(), extra.end());
        unlink((dir_ + "/kepwebd.log").c_str());
        gateway_ = spawn(argv, dir_ + "/kepwebd.log");
        auto until = Clock::now() + std::chrono::milliseconds(10000 * kSlow);
        while (Clock::now() < until) {
            const std::string log = readText(dir_ + "/kepwebd.log");
            const size_t at = log.find("listening on 127.0.0.1:");
            if (at != std::string::npos && log.find("serving with") != std::string::npos) {
                port_ = atoi(log.c_str() + at + strlen("listening on 127.0.0.1:"));
                return port_ > 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string base() const {
        return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
    }

    Reply http(const std::string &method, const std::string &path, const std::string &body = "",
               const std::vector<std::string> &headers = {}) {
        Reply r;
        CURL *c = curl_easy_init();
        curl_slist *list = nullptr;
        for (const std::string &h : headers) list = curl_slist_append(list, h.c_str());
        if (!body.empty() || method == "POST") {
            bool typed = false;
            for (const std::string &h : headers)
                typed = typed || strncasecmp(h.c_str(), "Content-Type:", 13) == 0;
            if (!typed) list = curl_slist_append(list, "Content-Type: application/json");
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        curl_easy_setopt(c, CURLOPT_URL, (base() + path).c_str());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L * kSlow);
        if (tls_) curl_easy_setopt(c, CURLOPT_CAINFO, (dir_ + "/cert.pem").c_str());
        if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        curl_slist_free_all(list);
        curl_easy_cleanup(c);
        return r;
    }

    Reply login(const std::string &user, const std::string &password) {
        return http("POST", "/api/login", R"({"username":")" + user + R"(","password":")" + password + "\"}");
    }
    std::string token(const std::string &user) {
        const Reply r = login(user, "pw-" + user);
        EXPECT_EQ(r.status, 200) << r.body;
        return member(r.body, "token");
    }
    Reply request(const std::string &token, const std::string &text, std::vector<std::string> headers = {}) {
        headers.push_back("Authorization: Bearer " + token);
        return http("POST", "/api/request", text, headers);
    }
    Reply get(const std::string &path, const std::string &token, std::vector<std::string> headers = {}) {
        headers.push_back("Authorization: Bearer " + token);
        return http("GET", path, "", headers);
    }

    // Sends bytes as they are and reads what comes back until the server closes the
    // connection or waitMs pass.
    std::string raw(const std::string &bytes, int waitMs = 3000) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string out;
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            if (fd >= 0) close(fd);
            return "no connection";
        }
        if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) out = "send failed ";
        auto until = Clock::now() + std::chrono::milliseconds(waitMs * kSlow);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                out += "[open]";
                break;
            }
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return out;
    }

    std::string log() const { return readText(dir_ + "/kepwebd.log"); }

    std::string dir_, runAs_;
    pid_t kepd_ = -1, dhcpd_ = -1, sysd_ = -1, gateway_ = -1;
    int port_ = 0;
    bool tls_ = false;
};

// Headers every answer carries, and the API's own.
void expectHardened(const Reply &r, bool api) {
    EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("Cache-Control"), api ? "no-store" : "");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
}

TEST_F(Gateway, LoginAnswersATokenAndWrongNamesLikeWrongPasswords) {
    ASSERT_TRUE(startGateway());
    const Reply ok = login("admin", "pw-admin");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.header("Content-Type"), "application/json");
    expectHardened(ok, true);
    const std::string t = member(ok.body, "token");
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(member(ok.body, "role"), "admin");
    const long long expires = atoll(member(ok.body, "expires").c_str());
    EXPECT_NEAR(expires, time(nullptr) + 300, 5);

    const Reply wrongPassword = login("admin", "nope"), wrongName = login("mallory", "pw-admin");
    EXPECT_EQ(wrongPassword.status, 401);
    EXPECT_EQ(wrongName.status, 401);
    EXPECT_EQ(wrongPassword.body, wrongName.body);
    EXPECT_EQ(http("POST", "/api/login", "username=admin&password=pw-admin").status, 400);
    EXPECT_EQ(http("POST", "/api/login", R"({"username":"admin"})").status, 400);
    EXPECT_EQ(http("POST", "/api/login", R"({"username":"admin","password":"pw-admin"})",
                   {"Content-Type: application/x-www-form-urlencoded"})
                  .status,
              415);

    const Reply who = get("/api/session", t);
    ASSERT_EQ(who.status, 200);
    EXPECT_EQ(member(who.body, "username"), "admin");
    EXPECT_EQ(member(who.body, "role"), "admin");
    EXPECT_EQ(get("/api/session", "0000000000000000000000000000000").status, 401);
    EXPECT_EQ(http("GET", "/api/session").status, 401);
    EXPECT_EQ(http("GET", "/api/session", "", {"Authorization: Basic YWRtaW46cHctYWRtaW4="}).status, 401);

    const std::string audit = log();
    EXPECT_NE(audit.find("login: user=admin role=admin addr=127.0.0.1"), std::string::npos);
    EXPECT_NE(audit.find("login failed: user=admin addr=127.0.0.1"), std::string::npos);
    EXPECT_NE(audit.find("login failed: user=mallory addr=127.0.0.1"), std::string::npos);
    EXPECT_EQ(audit.find(t), std::string::npos) << "a token in the log";
    EXPECT_EQ(audit.find("pw-admin"), std::string::npos) << "a password in the log";
}

TEST_F(Gateway, RequestsPassThroughUnchanged) {
    ASSERT_TRUE(startGateway());
    const std::string t = token("admin");
    const std::string read = R"({"method":"get","dhcp":{"table":"host"},"system":{"name":"ntp"}})";
    const Reply r = request(t, read);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, hostRequest(read));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    expectHardened(r, true);

    // A change, and one the owner refuses: 200 both, with the library's error_code.
    const Reply set = request(t, R"({"method":"set","dhcp":{"lan":{"leaseMinutes":720}}})");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, R"({"error_code":0})");
    EXPECT_NE(hostRequest(R"({"method":"get","dhcp":{"name":"lan"}})").find("\"leaseMinutes\":720"),
              std::string::npos);
    const Reply refused =
        request(t, R"({"method":"add","dhcp":{"table":"host","para":{"ip":"192.168.1.2"}}})");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body.find("\"error_code\":0"), std::string::npos) << refused.body;
    const Reply action = request(t, R"({"method":"do","system":{"sync":{}}})");
    EXPECT_EQ(action.status, 200) << action.body;

    EXPECT_EQ(request(t, "{\"method\":\"get\",").status, 400);
    EXPECT_EQ(request(t, "[]").status, 400);
    EXPECT_EQ(request(t, R"({"method":"get","dhcp":{"table":"host"}} {"method":"set"})").status, 400);
    EXPECT_EQ(request("", read).status, 401);
    EXPECT_EQ(request(std::string(32, 'f'), read).status, 401);
    EXPECT_EQ(http("POST", "/api/request", read).status, 401);
    EXPECT_EQ(http("GET", "/api/request", "", {"Authorization: Bearer " + t}).status, 405);
    EXPECT_EQ(get("/api/nothing", t).status, 404);

    // Every change is in the audit log with its outcome; reads are not.
    const std::string audit = log();
    EXPECT_NE(audit.find("request: user=admin addr=127.0.0.1 method=set modules=dhcp error_code=0"),
              std::string::npos);
    EXPECT_NE(audit.find("request: user=admin addr=127.0.0.1 method=add modules=dhcp error_code=-"),
              std::string::npos);
    EXPECT_NE(audit.find("request: user=admin addr=127.0.0.1 method=do modules=system error_code="),
              std::string::npos);
    EXPECT_EQ(audit.find("method=get"), std::string::npos);
}

// The gateway's user reaches the host, whose access rule admits its group, and reads
// from the owners directly; every change it relays is the host's to check.
TEST_F(Gateway, ItsUserReadsFromOwnersAndChangesOnlyThroughTheHost) {
    if (runAs_.empty()) GTEST_SKIP() << "the gateway runs as this user";
    const passwd *pw = getpwnam(runAs_.c_str());
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    auto callAs = [&](pid_t callee, const char *handler) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
            QxRpcPara set;
            qxrpcParaInit(&set);
            int rc = qxrpcAddStringPtr(&set, "para", R"({"leaseMinutes":1})");
            if (rc == 0) rc = qxImiExecute(callee, handler, 0, 0, &set);
            qxrpcParaFree(&set);
            _exit(rc == 0 ? 0 : rc == QXRPC_ERR_DENIED ? 2 : 1);
        }
        return reap(child, 10000);
    };
    const std::string lan = hostRequest(R"({"method":"get","dhcp":{"name":"lan"}})");
    EXPECT_EQ(callAs(kepd_, "kepd.ping"), 0);
    EXPECT_EQ(callAs(dhcpd_, "/dhcp/host:get"), 0);
    EXPECT_EQ(callAs(dhcpd_, "/dhcp/pool/lan:get"), 0);
    const std::pair<pid_t, const char *> changes[] = {
        {dhcpd_, "/dhcp/pool/lan:set"}, {dhcpd_, "/dhcp/host:add"},     {dhcpd_, "/dhcp/host:delete"},
        {dhcpd_, "/dhcp/restart:do"},   {sysd_, "/dhcp/pool/lan:note"}, {dhcpd_, "kep.reset"}};
    for (const auto &change : changes) EXPECT_EQ(callAs(change.first, change.second), 2) << change.second;
    EXPECT_EQ(hostRequest(R"({"method":"get","dhcp":{"name":"lan"}})"), lan);
}

// Reads over the direct route answer what the host answers, follow every change, and
// show in the host's monitor while anybody watches.
TEST_F(Gateway, ReadsFollowChangesAndShowWhileWatched) {
    ASSERT_TRUE(startGateway());
    const std::string t = token("admin");
    const std::string read = R"({"method":"get","dhcp":{"name":"lan"}})";
    ASSERT_EQ(request(t, R"({"method":"set","dhcp":{"lan":{"leaseMinutes":333}}})").body,
              R"({"error_code":0})");
    const Reply after = request(t, read);
    EXPECT_NE(after.body.find("\"leaseMinutes\":333"), std::string::npos) << after.body;
    EXPECT_EQ(after.body, hostRequest(read));

    const pid_t watcher = spawn({KEPCTL_PATH, "monitor", "dhcp"}, dir_ + "/monitor.log");
    auto until = Clock::now() + std::chrono::milliseconds(10000 * kSlow);
    std::string seen;
    while (Clock::now() < until && seen.find("user admin get dhcp") == std::string::npos) {
        request(t, read);  // before the watcher is in, answered directly and not shown
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = readText(dir_ + "/monitor.log");
    }
    kill(watcher, SIGTERM);
    reap(watcher, 3000);
    EXPECT_NE(seen.find("user admin get dhcp error_code 0"), std::string::npos) << seen;
}

TEST_F(Gateway, RulesRefuseWholeRequestsPerRoleAndMethod) {
    ASSERT_TRUE(startGateway());
    const std::string viewer = token("viewer"), op = token("dhcpop");
    const std::string lanBefore =
        hostRequest(R"({"method":"get","dhcp":{"name":"lan"},"system":{"name":"zone"}})");

    EXPECT_EQ(request(viewer, R"({"method":"get","dhcp":{"table":"host"},"system":{"name":"ntp"}})").status,
              200);
    EXPECT_EQ(request(viewer, R"({"method":"set","dhcp":{"lan":{"leaseMinutes":5}}})").status, 403);
    EXPECT_EQ(request(viewer, R"({"method":"add","dhcp":{"table":"host","para":{}}})").status, 403);
    EXPECT_EQ(request(viewer, R"({"method":"delete","dhcp":{"name":"host_1"}})").status, 403);
    EXPECT_EQ(request(viewer, R"({"method":"do","dhcp":{"restart":{}}})").status, 403);
    EXPECT_EQ(request(op, R"({"method":"get","dhcp":{"table":"host"}})").status, 200);
    EXPECT_EQ(request(op, R"({"method":"do","dhcp":{"restart":{}}})").status, 200);
    EXPECT_EQ(request(op, R"({"method":"get","system":{"name":"ntp"}})").status, 403);
    EXPECT_EQ(request(op, R"({"method":"reset"})").status, 403);
    // An allowed and a denied module in one request: refused whole, neither touched.
    const Reply mixed =
        request(op, R"({"method":"set","dhcp":{"lan":{"leaseMinutes":5}},"system":{"zone":{"name":"UTC"}}})");
    EXPECT_EQ(mixed.status, 403);
    EXPECT_NE(mixed.body.find("system"), std::string::npos);
    EXPECT_EQ(hostRequest(R"({"method":"get","dhcp":{"name":"lan"},"system":{"name":"zone"}})"), lanBefore);

    const std::string audit = log();
    EXPECT_NE(audit.find("refused: user=dhcpop addr=127.0.0.1 method=set modules=dhcp,system"),
              std::string::npos);
    EXPECT_NE(audit.find("refused: user=viewer addr=127.0.0.1 method=do modules=dhcp"), std::string::npos);
}

// Change sets under the rules of /api/request, whose to confirm by the user that applied
// them, every step in the audit log.
TEST_F(Gateway, ChangeSetsAreTheirUsersToConfirm) {
    ASSERT_TRUE(startGateway());
    const std::string admin = token("admin"), op = token("dhcpop"), viewer = token("viewer");
    auto post = [&](const std::string &t, const char *path, const std::string &body = "") {
        return http("POST", path, body, {"Authorization: Bearer " + t});
    };
    const std::string lan = hostRequest(R"({"method":"get","dhcp":{"name":"lan"}})");

    // Refused by the rules before the host is asked: a module the role may not write.
    EXPECT_EQ(post(op, "/api/apply", R"({"changes":[{"method":"set","dhcp":{"lan":{"leaseMinutes":1}}},
                                                    {"method":"set","system":{"zone":{"name":"X"}}}]})")
                  .status,
              403);
    EXPECT_EQ(post(viewer, "/api/apply", R"({"changes":{"method":"set","dhcp":{"lan":{}}}})").status, 403);
    EXPECT_EQ(post(op, "/api/apply", R"({"changes":[]})").status, 400);
    EXPECT_EQ(hostRequest(R"({"method":"get","dhcp":{"name":"lan"}})"), lan);

    const Reply applied = post(
        op, "/api/apply", R"({"changes":{"method":"set","dhcp":{"lan":{"leaseMinutes":99}}},"confirm":60})");
    ASSERT_EQ(applied.status, 200);
    EXPECT_NE(applied.body.find("\"pending\":{\"id\":"), std::string::npos) << applied.body;
    expectHardened(applied, true);
    // Every user sees it pending and whose it is; only its own user confirms it.
    const Reply pending = get("/api/pending", viewer);
    EXPECT_NE(pending.body.find("\"user\":\"dhcpop\""), std::string::npos) << pending.body;
    EXPECT_NE(post(admin, "/api/confirm").body.find("\"error_code\":-30001"), std::string::npos);
    EXPECT_NE(request(admin, R"({"method":"set","dhcp":{"lan":{"leaseMinutes":5}}})").body.find("-30004"),
              std::string::npos);
    EXPECT_NE(post(op, "/api/confirm").body.find("\"confirmed\""), std::string::npos);
    EXPECT_NE(hostRequest(R"({"method":"get","dhcp":{"name":"lan"}})").find("\"leaseMinutes\":99"),
              std::string::npos);

    // Undone on a cancel by its user; a change set the host cannot undo is refused whole.
    ASSERT_EQ(post(op, "/api/apply",
                   R"({"changes":{"method":"set","dhcp":{"lan":{"leaseMinutes":7}}},"confirm":60})")
                  .status,
              200);
    EXPECT_NE(post(op, "/api/cancel").body.find("\"dhcp\":\"restored\""), std::string::npos);
    EXPECT_NE(hostRequest(R"({"method":"get","dhcp":{"name":"lan"}})").find("\"leaseMinutes\":99"),
              std::string::npos);
    EXPECT_NE(
        post(op, "/api/apply", R"({"changes":{"method":"do","dhcp":{"restart":{}}}})").body.find("-30005"),
        std::string::npos);
    EXPECT_EQ(get("/api/pending", op).body, R"({"error_code":0})");
    EXPECT_EQ(http("POST", "/api/cancel").status, 401);

    const std::string audit = log();
    EXPECT_NE(audit.find("refused: user=dhcpop addr=127.0.0.1 apply modules=dhcp,system"), std::string::npos);
    EXPECT_NE(audit.find("apply: user=dhcpop addr=127.0.0.1 modules=dhcp confirm=60s error_code=0"),
              std::string::npos);
    EXPECT_NE(audit.find("confirm: user=admin addr=127.0.0.1 error_code=-30001"), std::string::npos);
    EXPECT_NE(audit.find("confirm: user=dhcpop addr=127.0.0.1 error_code=0"), std::string::npos);
    EXPECT_NE(audit.find("cancel: user=dhcpop addr=127.0.0.1 error_code=0"), std::string::npos);
}

TEST_F(Gateway, ModelShowsWhatTheRoleMayRead) {
    ASSERT_TRUE(startGateway());
    const Reply all = get("/api/model", token("admin"));
    ASSERT_EQ(all.status, 200);
    EXPECT_NE(all.body.find(R"({"name":"pool","kind":"named","stored":true,"sections":["lan"]})"),
              std::string::npos)
        << all.body;
    EXPECT_NE(all.body.find(R"({"name":"client","kind":"list","stored":false,)"), std::string::npos);
    EXPECT_NE(all.body.find(R"("actions":[{"name":"sync","exec":true}])"), std::string::npos);
    EXPECT_EQ(all.body.find("pid"), std::string::npos);
    const Reply op = get("/api/model", token("dhcpop"));
    ASSERT_EQ(op.status, 200);
    EXPECT_NE(op.body.find("\"dhcp\""), std::string::npos);
    EXPECT_EQ(op.body.find("\"system\""), std::string::npos);
    EXPECT_EQ(get("/api/model", "").status, 401);
}

TEST_F(Gateway, ErrorMeaningsAreKepctlsForALiveSession) {
    ASSERT_TRUE(startGateway());
    const Reply r = get("/api/errors", token("viewer"));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("-7004":"module, table, section, action or callback not registered)"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(R"("other":"code passed on from the owner's callback")"), std::string::npos);
    EXPECT_EQ(get("/api/errors", "").status, 401);
}

TEST_F(Gateway, SessionsEndWhenIdleAtTheirLimitAndOnLogout) {
    ASSERT_TRUE(startGateway({"-i", "2", "-a", "4", "-s", "2"}));
    // A session is at least as old as the time since the logins ended and at most as old
    // as the time since they began: each expectation is checked only where both agree,
    // so a slow machine (a sanitizer, an emulator) skips checks rather than failing them.
    const auto before = Clock::now();
    const std::string busy = token("admin"), idle = token("viewer"), polled = token("dhcpop");
    const auto after = Clock::now();
    auto expect = [&](const std::string &t, std::vector<std::string> headers, long aliveUntil,
                      long goneAfter) {
        const long youngest = msSince(after), oldest = msSince(before);
        const long status = get("/api/session", t, std::move(headers)).status;
        if (oldest < aliveUntil) {
            EXPECT_EQ(status, 200) << oldest;
        }
        if (youngest > goneAfter) {
            EXPECT_EQ(status, 401) << youngest;
        }
    };
    // Background polls keep nothing alive; real use does, up to the absolute limit.
    for (int i = 1; i <= 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        expect(busy, {}, 3900, 4100);
        expect(polled, {"X-Kep-Background: 1"}, 1900, 2100);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    expect(idle, {}, 1900, 2100);
    expect(busy, {}, 3900, 4100);
    while (msSince(after) <= 4100) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(get("/api/session", busy).status, 401);  // 4 s after login, however busy

    const std::string a = token("admin"), b = token("admin");
    EXPECT_EQ(http("POST", "/api/logout", "", {"Authorization: Bearer " + a}).status, 200);
    EXPECT_EQ(get("/api/session", a).status, 401);
    EXPECT_EQ(http("POST", "/api/logout", "", {"Authorization: Bearer " + a}).status, 401);
    // The per-user bound: a third login ends the oldest of two.
    token("admin");
    token("admin");
    EXPECT_EQ(get("/api/session", b).status, 401);
    EXPECT_NE(log().find("logout: user=admin addr=127.0.0.1"), std::string::npos);
}

TEST_F(Gateway, FailedLoginsAreThrottledAtOnce) {
    ASSERT_TRUE(startGateway());
    for (int i = 0; i < 5; i++) EXPECT_EQ(login("viewer", "wrong").status, 401) << i;
    const auto start = Clock::now();
    const Reply blocked = login("viewer", "pw-viewer");
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.header("Retry-After"), "1");
    EXPECT_LT(msSince(start), 500 * kSlow) << "refused at once, not slowed";
    // The address is counted too: another name from it waits as well.
    EXPECT_EQ(login("admin", "pw-admin").status, 429);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(login("viewer", "wrong").status, 401);
    const Reply doubled = login("viewer", "pw-viewer");
    EXPECT_EQ(doubled.status, 429);
    EXPECT_EQ(doubled.header("Retry-After"), "2");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(login("viewer", "pw-viewer").status, 200);
    EXPECT_NE(log().find("login refused: too many failures, user=viewer addr=127.0.0.1"), std::string::npos);
}

TEST_F(Gateway, StaticFilesStayInsideTheWebRoot) {
    ASSERT_TRUE(startGateway());
    std::filesystem::create_symlink(dir_ + "/outside.txt", dir_ + "/www/leak.txt");
    std::filesystem::create_directory_symlink(dir_, dir_ + "/www/up");
    std::filesystem::create_directory(dir_ + "/www/empty");
    writeText(dir_ + "/www/.hidden", "x");

    const Reply index = http("GET", "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(index.body, "<!doctype html><title>router</title>\n");
    expectHardened(index, false);
    const Reply js = http("GET", "/js/app.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(http("HEAD", "/js/app.js").status, 200);
    EXPECT_EQ(http("GET", "/js/").status, 404);  // a folder without an index page: never listed
    EXPECT_EQ(http("GET", "/empty").status, 404);
    for (const char *path : {"/../outside.txt", "/%2e%2e/outside.txt", "/js/../../outside.txt", "/leak.txt",
                             "/up/outside.txt", "/.hidden", "/js//app.js", "/js/%2e%2e/%2e%2e/outside.txt"}) {
        const Reply r = http("GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
    }
    EXPECT_EQ(http("POST", "/index.html", "{}").status, 405);
    EXPECT_NE(log().find("refused: static path /leak.txt is a symbolic link"), std::string::npos);
}

TEST_F(Gateway, OversizeAndMalformedRequestsAreRefused) {
    ASSERT_TRUE(startGateway({"-b", "2048", "-t", "1"}));
    const std::string t = token("admin");
    const std::string big =
        R"({"method":"get","dhcp":{"table":"host","para":")" + std::string(3000, 'x') + "\"}}";
    EXPECT_EQ(request(t, big).status, 413);
    EXPECT_EQ(request(t, big, {"Transfer-Encoding: chunked"}).status, 413);
    EXPECT_EQ(request(t, R"({"method":"get","dhcp":{"table":"host"}})").status, 200);  // still serving
    EXPECT_EQ(http("POST", "/api/login", std::string(5000, ' ') + "{}").status, 413);

    // Refused, or dropped without an answer: never served.
    for (const std::string &bad :
         {std::string("NONSENSE\r\n\r\n"), std::string("GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"),
          std::string("GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n")}) {
        const std::string answer = raw(bad);
        EXPECT_TRUE(answer.empty() || answer.substr(0, 10) == "HTTP/1.1 4")
            << bad << " -> " << answer.substr(0, 40);
    }
    const std::string hugeHeader =
        "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    const std::string answer = raw(hugeHeader);
    EXPECT_TRUE(answer.empty() || answer.substr(0, 10) == "HTTP/1.1 4") << answer.substr(0, 40);
    // A client that stops half-way is dropped after the time-out, not waited for.
    const auto start = Clock::now();
    EXPECT_EQ(raw("GET / HTTP/1.1\r\nHost: x\r\n", 5000).find("[open]"), std::string::npos);
    EXPECT_LT(msSince(start), 4000 * kSlow);
    EXPECT_EQ(request(t, R"({"method":"get","dhcp":{"table":"host"}})").status, 200);
}

TEST_F(Gateway, AnUnreachableHostAnswers503) {
    ASSERT_TRUE(startGateway());
    const std::string t = token("admin");
    kill(kepd_, SIGTERM);
    reap(kepd_, 3000);
    kepd_ = -1;
    EXPECT_EQ(request(t, R"({"method":"get","dhcp":{"table":"host"}})").status, 503);
    EXPECT_EQ(get("/api/model", t).status, 503);
    startHost();
    ASSERT_TRUE(waitServed());
    EXPECT_EQ(request(t, R"({"method":"get","dhcp":{"table":"host"}})").status, 200);
}

TEST_F(Gateway, CrossOriginOnlyWhenConfigured) {
    ASSERT_TRUE(startGateway());
    const std::string t = token("admin");
    const std::string read = R"({"method":"get","dhcp":{"table":"host"}})";
    EXPECT_EQ(request(t, read, {"Origin: http://evil.example"}).status, 403);
    EXPECT_EQ(http("OPTIONS", "/api/request", "", {"Origin: http://evil.example"}).status, 403);
    EXPECT_EQ(request(t, read, {"Origin: " + base()}).status, 200);  // the gateway's own page
    kill(gateway_, SIGTERM);
    EXPECT_EQ(reap(gateway_, 5000), 0);
    ASSERT_TRUE(startGateway({"-o", "https://admin.example"}));
    const std::string u = token("admin");
    const Reply pre = http("OPTIONS", "/api/request", "", {"Origin: https://admin.example"});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "https://admin.example");
    const Reply r = request(u, read, {"Origin: https://admin.example"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://admin.example");
    EXPECT_EQ(request(u, read, {"Origin: http://evil.example"}).status, 403);
}

TEST_F(Gateway, ServesHttpsWithACertificateMadeNow) {
    if (access("/usr/bin/openssl", X_OK) != 0 || !kEmulator.empty())
        GTEST_SKIP() << "no openssl to make a certificate, or a cross build (whose gateway has no TLS)";
    const int made = reap(
        spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
               "subjectAltName=IP:127.0.0.1", "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem"},
              dir_ + "/openssl.log"),
        30000);
    ASSERT_EQ(made, 0) << readText(dir_ + "/openssl.log");
    ASSERT_TRUE(startGateway({"-c", dir_ + "/cert.pem", "-k", dir_ + "/key.pem"}));
    tls_ = true;
    const std::string t = token("admin");
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(request(t, R"({"method":"get","dhcp":{"table":"host"}})").status, 200);
    EXPECT_EQ(http("GET", "/").status, 200);
    tls_ = false;
    EXPECT_EQ(http("GET", "/").status, 0);  // no plain HTTP on the TLS port
}

TEST_F(Gateway, BadFilesAndRootWithoutAUserStopTheStart) {
    writeText(dir_ + "/bad-rules.json", "{\n  \"admin\": {\"*\": [\"read\", \"rwx\"]}\n}\n");
    writeText(dir_ + "/bad-users", "admin:" + hashOf("x") + ":admin\nbob:" + hashOf("y") + ":root\n");
    const struct {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"-r", dir_ + "/bad-rules.json"}, "line 2: module \"*\": \"rwx\""},
        {{"-u", dir_ + "/bad-users"}, "line 2: user bob: role \"root\" has no rules"},
        {{"-w", dir_ + "/no-such-folder"}, "web root"},
        {{"-l", "localhost:80"}, "not ADDR:PORT"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {
            KEPWEBD_PATH,         "-f", "-l",         "127.0.0.1:0", "-u", dir_ + "/users", "-r",
            dir_ + "/rules.json", "-w", dir_ + "/www"};
        if (!runAs_.empty()) argv.insert(argv.end(), {"-U", runAs_});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string out = dir_ + "/bad.log";
        unlink(out.c_str());
        EXPECT_EQ(reap(spawn(argv, out), 10000), 1) << c.error;
        EXPECT_NE(readText(out).find(c.error), std::string::npos) << readText(out);
    }
    if (geteuid() == 0) {
        const std::string out = dir_ + "/root.log";
        EXPECT_EQ(reap(spawn({KEPWEBD_PATH, "-f", "-l", "127.0.0.1:0", "-u", dir_ + "/users", "-r",
                              dir_ + "/rules.json", "-w", dir_ + "/www"},
                             out),
                       10000),
                  1);
        EXPECT_NE(readText(out).find("name the user to run as with -U"), std::string::npos);
    }
}

// Runs argv (through the emulator of a cross build) with input on its standard input.
int runWithInput(std::vector<std::string> argv, const std::string &inputFile, const std::string &out,
                 const std::string &err) {
    const int in = open(inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    const int saved = dup(0);
    dup2(in, 0);  // the child inherits it
    const pid_t pid = spawn(std::move(argv), out, err);
    dup2(saved, 0);
    close(saved);
    close(in);
    return reap(pid, 30000);
}

TEST(GatewayHash, MakesCryptHashesOfTheGivenKind) {
    const std::string dir = systemTestFolder("/tmp/kwh");
    for (const char *kind : {"", "sha512"}) {
        writeText(dir + "/pw", "correct horse\n");
        std::vector<std::string> argv = {KEPWEBD_PATH, "--hash"};
        if (*kind) argv.push_back(kind);
        ASSERT_EQ(runWithInput(argv, dir + "/pw", dir + "/hash", dir + "/err"), 0) << readText(dir + "/err");
        std::string hash = readText(dir + "/hash");
        ASSERT_FALSE(hash.empty());
        hash.pop_back();
        EXPECT_EQ(hash.substr(0, 3), *kind ? "$6$" : "$y$");
        crypt_data data{};
        EXPECT_STREQ(crypt_rn("correct horse", hash.c_str(), &data, sizeof data), hash.c_str());
        unlink((dir + "/hash").c_str());
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
