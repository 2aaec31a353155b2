// The server store when the server or the network fails: time-outs, refused and
// unanswered connections, passwords, lost connections, a commit cut off, and a
// server killed during a burst of saves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "pg_cluster.h"
#include "records.h"
#include "storage/server/server_store.h"
#include "storage/snapshot.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using test_support::PgCluster;
using test_support::TempDir;
using test_support::tooth;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A socket on 127.0.0.1 at a port the kernel picks; -1 on failure.
int loopback_socket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A relay from 127.0.0.1 to the cluster's Unix socket that cuts a connection at
// its next COMMIT when armed: before the server has it (nothing is stored), or
// after handing it over, so that the server commits and the client never hears.
class CommitCutter {
  public:
    enum class Cut { before_commit, after_commit };

    explicit CommitCutter(std::string socket_path) : socket_path_(std::move(socket_path)) {
        listener_ = loopback_socket(port_);
        if (listener_ < 0 || ::listen(listener_, 16) != 0) {
            throw std::runtime_error("relay: cannot listen");
        }
        thread_ = std::thread([this] { run(); });
    }
    ~CommitCutter() {
        stop_ = true;
        thread_.join();
        for (const Pair& pair : pairs_) {
            close_pair(pair);
        }
        ::close(listener_);
    }
    CommitCutter(const CommitCutter&) = delete;
    CommitCutter& operator=(const CommitCutter&) = delete;

    int port() const { return port_; }
    void arm(Cut cut) {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = cut;
    }
    int cuts() const { return cuts_; }

  private:
    struct Pair {
        int client = -1;
        int server = -1;
        bool cut_after = false;  // the client is gone; drop the server at its answer
    };

    static void close_pair(const Pair& pair) {
        if (pair.client >= 0) {
            ::close(pair.client);
        }
        if (pair.server >= 0) {
            ::close(pair.server);
        }
    }

    int connect_server() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socket_path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Moves what one side sent; false when the pair is over.
    bool relay(Pair& pair, bool from_client) {
        char buffer[65536];
        const ssize_t n = ::read(from_client ? pair.client : pair.server, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        if (!from_client) {
            return !pair.cut_after && ::write(pair.client, buffer, n) == n;
        }
        // libpqxx commits with a simple query: 'Q', its length, "COMMIT" and a NUL.
        static const std::string commit(
            "Q\0\0\0\x0b"
            "COMMIT\0",
            12);
        std::optional<Cut> cut;
        if (std::string(buffer, n).find(commit) != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex_);
            cut = std::exchange(armed_, std::nullopt);
        }
        if (cut == Cut::before_commit) {
            ++cuts_;
            return false;
        }
        if (::write(pair.server, buffer, n) != n) {
            return false;
        }
        if (cut == Cut::after_commit) {
            ++cuts_;
            ::close(pair.client);
            pair.client = -1;
            pair.cut_after = true;
        }
        return true;
    }

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const Pair& pair : pairs_) {
                fds.push_back({pair.client, POLLIN, 0});
                fds.push_back({pair.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            std::vector<Pair> kept;
            for (std::size_t n = 0; n < pairs_.size(); ++n) {
                Pair& pair = pairs_[n];
                bool alive = true;
                for (const bool from_client : {true, false}) {
                    const pollfd& fd = fds[1 + 2 * n + (from_client ? 0 : 1)];
                    if (alive && fd.fd >= 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR))) {
                        alive = relay(pair, from_client);
                    }
                }
                if (alive) {
                    kept.push_back(pair);
                } else {
                    close_pair(pair);
                }
            }
            pairs_ = std::move(kept);
            if (fds[0].revents & POLLIN) {
                Pair pair;
                pair.client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                pair.server = connect_server();
                if (pair.client >= 0 && pair.server >= 0) {
                    pairs_.push_back(pair);
                } else {
                    close_pair(pair);
                }
            }
        }
    }

    std::string socket_path_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::optional<Cut> armed_;
    std::atomic<int> cuts_{0};
    std::vector<Pair> pairs_;  // the relay thread's alone
};

class ServerFaultTest : public ::testing::Test {
  protected:
    PgCluster& cluster = PgCluster::shared();
    std::string dbname = cluster.create_database();
    std::string conninfo(const std::string& user = PgCluster::SUPERUSER) const {
        return cluster.conninfo(dbname, user);
    }
    std::unique_ptr<ServerStore> open() const { return std::make_unique<ServerStore>(conninfo()); }
    std::string value(const std::string& sql) const { return cluster.query_value(dbname, sql); }
    std::string history_count(const std::string& label) const {
        return value("SELECT count(*) FROM chart_history WHERE action_label = '" + label + "'");
    }
};

// A lock held by another session makes the save wait; the time-out ends the
// wait with the server's message, and the store goes on once the lock is gone.
TEST_F(ServerFaultTest, SaveHeldByALockFailsInTimeAndTheStoreGoesOn) {
    const struct {
        const char* lock;
        const char* settings;  // added to the connection string
        double limit;          // seconds, the time-out's and some slack
    } cases[] = {
        // The store's own time-out, as it connects by default.
        {"LOCK TABLE chart_annotations IN ACCESS EXCLUSIVE MODE", "", 15},
        // The chart's lock, which every save takes first.
        {"SELECT pg_advisory_xact_lock(1366650738, id::int) FROM chart_sessions",
         " options='-c statement_timeout=1s'", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lock);
        ServerStore store(conninfo() + c.settings);
        const auto id = store.get_or_create_session(std::string("chart ") + c.lock);
        AnnotationMap base;
        base.put("upper_tooth_3", tooth("milk"));
        store.save_annotations(id, base);
        AnnotationMap mine = base;
        mine.put("lower_tooth_5", tooth("wisdom"));

        pqxx::connection other(conninfo());
        pqxx::work hold(other);
        hold.exec(c.lock);
        const auto start = Clock::now();
        try {
            store.save_merged(id, base, mine, std::string("L5"));
            ADD_FAILURE() << "saved past the lock";
        } catch (const pqxx::sql_error& e) {
            EXPECT_NE(std::string(e.what()).find("statement timeout"), std::string::npos)
                << e.what();
        }
        EXPECT_LT(seconds_since(start), c.limit);
        hold.abort();

        EXPECT_EQ(store.save_merged(id, base, mine, std::string("L5")), mine);
        EXPECT_EQ(store.load_annotations(id).size(), 2u);
        EXPECT_EQ(store.get_history_entries(id).size(), 1u);
    }
}

// A server process that takes the command and never answers (frozen, as on a
// stalled disk), where its own time-out cannot fire: the store gives up a
// little after that time-out, and the next command connects again.
TEST_F(ServerFaultTest, FrozenServerIsGivenUpOnAndTheNextCommandGoesOn) {
    for (const bool saving : {false, true}) {
        SCOPED_TRACE(saving ? "save" : "load");
        ServerStore store(conninfo() + " options='-c statement_timeout=1s'");
        const std::string label = saving ? "L5 saved" : "L5 loaded";
        const auto id = store.get_or_create_session(label);
        AnnotationMap base;
        base.put("upper_tooth_3", tooth("milk"));
        store.save_annotations(id, base);
        AnnotationMap mine = base;
        mine.put("lower_tooth_5", tooth("wisdom"));

        const int backend = store.connection().backendpid();
        ASSERT_EQ(::kill(backend, SIGSTOP), 0);
        // Let go whatever happens below, or the cluster could not stop.
        const std::unique_ptr<const int, void (*)(const int*)> thaw(
            &backend, [](const int* pid) { ::kill(*pid, SIGCONT); });
        const auto start = Clock::now();
        if (saving) {
            EXPECT_THROW(store.save_merged(id, base, mine, label), pqxx::broken_connection);
        } else {
            EXPECT_THROW(store.load_annotations(id), pqxx::broken_connection);
        }
        EXPECT_LT(seconds_since(start), 8);
        ::kill(backend, SIGCONT);  // it finds its client gone and ends

        EXPECT_FALSE(store.save_in_doubt());
        EXPECT_EQ(store.save_merged(id, base, mine, label), mine);
        EXPECT_EQ(store.connections_made(), 2u);
        EXPECT_EQ(history_count(label), "1");
    }
}

// Every process of the server stopped, as on a machine that hangs: the command
// that meets the frozen connection and the next one, which connects again, each
// end with their failure within the store's limit over a whole command (the
// statement time-out and 2 s: 10 s by default), and the store goes on once the
// server does.
TEST_F(ServerFaultTest, EachCommandEndsInTimeWhileTheWholeServerIsFrozen) {
    const struct {
        const char* settings;  // added to the connection string
        double guard;          // seconds: only that it did not wait for good
    } cases[] = {
        {"", 60},  // the store's own limits: measured, see the output
        // A limit of 3 s, where connecting under libpq's connect_timeout alone
        // would wait its 10 s.
        {" options='-c statement_timeout=1s'", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ServerStore store(conninfo() + c.settings);
        const std::string label = *c.settings == '\0' ? "L5 own limits" : "L5 short limit";
        const auto id = store.get_or_create_session(label);
        AnnotationMap base;
        base.put("upper_tooth_3", tooth("milk"));
        store.save_annotations(id, base);
        AnnotationMap mine = base;
        mine.put("lower_tooth_5", tooth("wisdom"));

        cluster.freeze();
        struct Thaw {
            PgCluster& cluster;
            ~Thaw() { cluster.thaw(); }
        } thaw{cluster};
        const struct {
            const char* what;
            std::function<void()> command;
        } commands[] = {
            {"marking", [&] { store.save_merged(id, base, mine, label); }},
            {"next_command", [&] { store.load_annotations(id); }},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(command.what);
            const auto start = Clock::now();
            try {
                command.command();
                ADD_FAILURE() << "answered by a frozen server";
            } catch (const pqxx::broken_connection& e) {
                const std::string message = e.what();
                std::cout << command.what << ": " << message.substr(0, message.find('\n')) << "\n";
            }
            const double took = seconds_since(start);
            EXPECT_LT(took, c.guard);
            EXPECT_EQ(store.given_up_after(), *c.settings == '\0' ? 10 : 3);
            std::cout << command.what << c.settings << " gave up after " << took << " s\n";
            if (*c.settings == '\0') {
                RecordProperty(std::string(command.what) + "_ms", static_cast<int>(took * 1000));
            }
        }
        cluster.thaw();
        EXPECT_EQ(store.save_merged(id, base, mine, label), mine);
        EXPECT_EQ(store.given_up_after(), 0);
        EXPECT_EQ(history_count(label), "1");
    }
}

// Start-up against a host that refuses, and one that takes the connection and
// never answers: both end with libpq's reason, the second at the store's
// connect time-out.
TEST(ServerUnreachable, FailsInTimeWithLibpqsReason) {
    int refused_port = 0;
    const int refused = loopback_socket(refused_port);  // bound, not listening: refused
    int silent_port = 0;
    const int silent = loopback_socket(silent_port);
    ASSERT_GE(refused, 0);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(::listen(silent, 4), 0);  // the kernel accepts; nobody ever reads

    const struct {
        int port;
        const char* reason;
        double limit;
    } cases[] = {
        {refused_port, "Connection refused", 3},
        {silent_port, "timeout expired", 15},
    };
    for (const auto& c : cases) {
        const std::string conninfo =
            "host=127.0.0.1 port=" + std::to_string(c.port) + " dbname=charts user=nobody";
        const auto start = Clock::now();
        try {
            ServerStore store(conninfo);
            ADD_FAILURE() << "connected to " << c.port;
        } catch (const PasswordNeeded& e) {
            ADD_FAILURE() << e.what();
        } catch (const pqxx::broken_connection& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        EXPECT_LT(seconds_since(start), c.limit) << c.reason;
    }
    ::close(refused);
    ::close(silent);
}

// The password role's login: with no password the store says that one is
// needed (the app then asks for it), a wrong one is refused with libpq's reason,
// never the password, and libpq's password file works as for any client.
TEST_F(ServerFaultTest, PasswordsFromTheUserOrLibpqsFile) {
    open();
    cluster.grant_table_access(dbname, PgCluster::PASSWORD_ROLE);
    TempDir tmp;
    const std::string pgpass = (tmp / "pgpass").string();
    {
        std::ofstream out(pgpass);
        out << "*:*:*:" << PgCluster::PASSWORD_ROLE << ":" << PgCluster::PASSWORD << "\n";
    }
    ::chmod(pgpass.c_str(), 0600);
    const std::string nowhere = (tmp / "none").string();
    const std::string wrong = "wrong-Secret-93";
    enum class Outcome { connects, needs_password, refused };
    const struct {
        const char* what;
        std::string in_string;
        std::string given;
        const std::string& passfile;
        Outcome outcome;
    } cases[] = {
        {"none", "", "", nowhere, Outcome::needs_password},
        {"wrong given", "", wrong, nowhere, Outcome::refused},
        {"right given", "", PgCluster::PASSWORD, nowhere, Outcome::connects},
        {"given beats the string", " password=" + wrong, PgCluster::PASSWORD, nowhere,
         Outcome::connects},
        {"password file", "", "", pgpass, Outcome::connects},
    };
    ScopedEnv no_password("PGPASSWORD", nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv passfile("PGPASSFILE", c.passfile.c_str());
        const std::string string = conninfo(PgCluster::PASSWORD_ROLE) + c.in_string;
        try {
            ServerStore store(string, c.given);
            EXPECT_EQ(c.outcome, Outcome::connects);
            EXPECT_TRUE(store.list_sessions().empty());
            EXPECT_EQ(store.location().find(PgCluster::PASSWORD), std::string::npos);
        } catch (const PasswordNeeded& e) {
            EXPECT_EQ(c.outcome, Outcome::needs_password) << e.what();
            EXPECT_NE(std::string(e.what()).find("no password supplied"), std::string::npos)
                << e.what();
        } catch (const pqxx::broken_connection& e) {
            EXPECT_EQ(c.outcome, Outcome::refused) << e.what();
            EXPECT_NE(std::string(e.what()).find("password authentication failed"),
                      std::string::npos)
                << e.what();
            EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos) << e.what();
        }
    }
}

// A connection the server closed while the store was idle is found at the next
// command, which connects again and runs as if nothing had happened.
TEST_F(ServerFaultTest, ClosedConnectionIsMadeAgainAtTheNextCommand) {
    const struct {
        const char* what;
        std::function<void()> fault;
    } cases[] = {
        {"backend terminated",
         [this] {
             cluster.exec(dbname,
                          "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                          "WHERE datname = current_database() AND pid <> pg_backend_pid()");
         }},
        {"server restarted",
         [this] {
             cluster.stop_immediate();
             cluster.start();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = open();
        const auto id = store->get_or_create_session(c.what);
        AnnotationMap map;
        map.put("upper_tooth_1", tooth("milk"));
        store->save_annotations(id, map);
        const auto made = store->connections_made();
        c.fault();
        // The closed socket may be seen a moment after the backend is gone.
        pollfd closed{store->socket(), POLLRDHUP, 0};
        ASSERT_EQ(::poll(&closed, 1, 20000), 1) << "the store's socket was never closed";
        AnnotationMap mine = map;
        mine.put("upper_tooth_2", tooth("wisdom"));
        EXPECT_EQ(store->save_merged(id, map, mine, std::string("U2")), mine);
        EXPECT_EQ(store->connections_made(), made + 1);
        EXPECT_EQ(store->load_annotations(id).size(), 2u);
    }
}

// A save whose commit was cut off, then tried again by the program, while
// another program changed the same tooth in between: stored once, and the other
// program's later change is kept when the cut-off save had been stored.
TEST_F(ServerFaultTest, CutOffCommitIsCheckedBeforeItIsStoredAgain) {
    using Cut = CommitCutter::Cut;
    const struct {
        Cut cut;
        bool more_changes;  // the retry carries a further change
        const char* u3;     // U3's status afterwards
        const char* u3_rows;
    } cases[] = {
        {Cut::after_commit, false, "wisdom", "1"},
        {Cut::after_commit, true, "wisdom", "1"},
        {Cut::before_commit, false, "milk", "1"},
        {Cut::before_commit, true, "milk", "0"},
    };
    CommitCutter cutter(cluster.socket_dir() + "/.s.PGSQL." + std::to_string(cluster.port()));
    int round = 0;
    for (const auto& c : cases) {
        const std::string what = std::string(c.cut == Cut::after_commit ? "after" : "before") +
                                 (c.more_changes ? ", more changes" : ", same save");
        SCOPED_TRACE(what);
        dbname = cluster.create_database();
        ServerStore store("host=127.0.0.1 port=" + std::to_string(cutter.port()) +
                          " dbname=" + dbname + " user=" + PgCluster::SUPERUSER +
                          " sslmode=disable gssencmode=disable");
        auto other = open();
        const auto id = store.get_or_create_session("c");
        AnnotationMap base;
        base.put("upper_tooth_1", tooth("milk"));
        store.save_annotations(id, base);
        AnnotationMap mine = base;
        mine.put("upper_tooth_3", tooth("milk"));

        cutter.arm(c.cut);
        EXPECT_THROW(store.save_merged(id, base, mine, std::string("U3")), pqxx::failure);
        EXPECT_EQ(cutter.cuts(), ++round);
        EXPECT_TRUE(store.save_in_doubt());

        // The other program marks U3 after the cut, on what it reads.
        const AnnotationMap seen = other->load_annotations(id);
        AnnotationMap theirs = seen;
        theirs.put("upper_tooth_3", tooth("wisdom"));
        other->save_merged(id, seen, theirs, std::string("theirs"));

        AnnotationMap retry = mine;
        if (c.more_changes) {
            retry.put("upper_tooth_7", tooth("permanent"));
        }
        const AnnotationMap stored =
            store.save_merged(id, base, retry, std::string(c.more_changes ? "U7" : "U3"));
        EXPECT_FALSE(store.save_in_doubt());
        ASSERT_NE(stored.find("upper_tooth_3"), nullptr);
        EXPECT_EQ(stored.find("upper_tooth_3")->status, c.u3);
        EXPECT_EQ(stored.contains("upper_tooth_7"), c.more_changes);
        EXPECT_EQ(stored.size(), c.more_changes ? 3u : 2u);
        EXPECT_EQ(snapshot_text(store.load_annotations(id)), snapshot_text(stored));
        EXPECT_EQ(history_count("U3"), c.u3_rows);
        EXPECT_EQ(history_count("U7"), c.more_changes ? "1" : "0");
        EXPECT_EQ(history_count("theirs"), "1");

        // Afterwards the program saves from what it was given back, as usual.
        AnnotationMap next = stored;
        next.erase("upper_tooth_1");
        EXPECT_EQ(store.save_merged(id, stored, next, std::string("U1")), next);
    }
}

// A service naming a loopback host is no network: the store asks for no TLS
// that this server, without certificates, could not give.
TEST_F(ServerFaultTest, ServiceOnTheLoopbackConnectsWithoutTls) {
    open();
    CommitCutter relay(cluster.socket_dir() + "/.s.PGSQL." + std::to_string(cluster.port()));
    TempDir tmp;
    const std::string file = (tmp / "services.conf").string();
    std::ofstream(file) << "[chairs]\nhost=127.0.0.1\nport=" << relay.port()
                        << "\ndbname=" << dbname << "\nuser=" << PgCluster::SUPERUSER << "\n";
    ScopedEnv services("PGSERVICEFILE", file.c_str());
    ServerStore store("service=chairs");
    EXPECT_TRUE(store.list_sessions().empty());
    EXPECT_EQ(store.location(), "127.0.0.1:" + std::to_string(relay.port()) + "/" + dbname);
}

// Programs marking and unmarking at once while the server is killed and started
// again: every save reported is stored once, a save cut off at most once, and in
// the end each program's teeth are as it last saved them.
TEST_F(ServerFaultTest, ServerKilledDuringABurstOfMarkingsLosesNoReportedSave) {
    constexpr int PROGRAMS = 3;
    constexpr int FAULTS = 3;
    constexpr int MIN_MARKINGS = 150;
    const auto id = open()->get_or_create_session("burst");

    struct Tally {
        int made = 0, reported = 0, failed = 0, in_doubt = 0;
        std::vector<std::string> reported_labels, failed_labels;
        AnnotationMap last_saved;
    };
    std::vector<Tally> tallies(PROGRAMS);
    std::atomic<bool> faults_done{false};
    std::vector<std::atomic<int>> reported_by(PROGRAMS);
    std::vector<std::thread> programs;
    for (int p = 0; p < PROGRAMS; ++p) {
        programs.emplace_back([&, p] {
            Tally& tally = tallies[p];
            std::mt19937 random(4711 + p);
            std::unique_ptr<ServerStore> store = open();
            AnnotationMap base = store->load_annotations(id);
            AnnotationMap shown = base;
            const auto save = [&](const std::string& label) {
                try {
                    base = store->save_merged(id, base, shown, label);
                    shown = base;
                    ++tally.reported;
                    ++reported_by[p];
                    tally.reported_labels.push_back(label);
                    tally.last_saved = shown;
                    return true;
                } catch (const std::exception&) {
                    ++tally.failed;
                    tally.in_doubt += store->save_in_doubt() ? 1 : 0;
                    tally.failed_labels.push_back(label);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return false;
                }
            };
            int n = 0;
            for (; (!faults_done || tally.made < MIN_MARKINGS) && n < 20000; ++n) {
                const std::string key =
                    "item_" + std::to_string(p) + "_" + std::to_string(random() % 8);
                if (shown.contains(key) && random() % 2 == 0) {
                    shown.erase(key);
                } else {
                    shown.put(key, tooth(random() % 2 ? "milk" : "wisdom"));
                }
                ++tally.made;
                save(std::to_string(p) + ":" + std::to_string(n));
            }
            // The last change is kept until the server takes it.
            for (int tries = 0; tries < 3000 && !save(std::to_string(p) + ":" + std::to_string(n));
                 ++tries, ++n) {
            }
        });
    }
    const auto reported_now = [&] {
        std::vector<int> counts;
        for (const auto& count : reported_by) {
            counts.push_back(count);
        }
        return counts;
    };
    // Whether every program has had that many saves taken since `before`, waiting
    // for it a generous while.
    const auto all_saved_since = [&](const std::vector<int>& before, int saves) {
        const auto saved = [&] {
            for (int p = 0; p < PROGRAMS; ++p) {
                if (reported_by[p] < before[p] + saves) {
                    return false;
                }
            }
            return true;
        };
        const auto start = Clock::now();
        while (!saved() && seconds_since(start) < 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return saved();
    };
    // A fault is survived when, after it, every program has had a save taken.
    int survived = 0;
    for (int f = 0; f < FAULTS; ++f) {
        // Each fault comes while every program is saving.
        EXPECT_TRUE(all_saved_since(reported_now(), 10)) << "before fault " << f;
        cluster.stop_immediate();
        // The server stays down a while, so that saves fail meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cluster.start();
        survived += all_saved_since(reported_now(), 1) ? 1 : 0;
    }
    faults_done = true;
    for (std::thread& program : programs) {
        program.join();
    }

    auto store = open();
    const AnnotationMap stored = store->load_annotations(id);
    std::map<std::string, int> rows_of;
    for (const HistoryEntry& entry : store->get_history_entries(id)) {
        ++rows_of[entry.action_label.value_or("")];
    }
    Tally total;
    for (int p = 0; p < PROGRAMS; ++p) {
        const Tally& tally = tallies[p];
        total.made += tally.made;
        total.reported += tally.reported;
        total.failed += tally.failed;
        total.in_doubt += tally.in_doubt;
        for (const std::string& label : tally.reported_labels) {
            EXPECT_EQ(rows_of[label], 1) << label;
        }
        for (const std::string& label : tally.failed_labels) {
            EXPECT_LE(rows_of[label], 1) << label;
        }
        // Each program's teeth as it last saved them.
        const std::string prefix = "item_" + std::to_string(p) + "_";
        AnnotationMap mine, held;
        for (const auto& [key, a] : tally.last_saved) {
            if (key.rfind(prefix, 0) == 0) {
                mine.put(key, a);
            }
        }
        for (const auto& [key, a] : stored) {
            if (key.rfind(prefix, 0) == 0) {
                held.put(key, a);
            }
        }
        EXPECT_EQ(snapshot_text(held), snapshot_text(mine)) << "program " << p;
    }
    int rows = 0, doubled = 0;
    for (const auto& [label, count] : rows_of) {
        rows += count;
        doubled += count > 1 ? 1 : 0;
    }
    EXPECT_EQ(doubled, 0);
    EXPECT_GE(rows, total.reported);
    EXPECT_LE(rows, total.reported + total.failed);
    const auto history = store->get_history_entries(id);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front().snapshot_json, snapshot_text(stored));
    EXPECT_GT(total.failed, 0);  // the faults were felt
    EXPECT_EQ(survived, FAULTS);

    std::cout << "burst: " << PROGRAMS << " programs, markings made " << total.made
              << ", saves reported " << total.reported << ", failed " << total.failed
              << " (cut off while committing " << total.in_doubt << "), history rows stored "
              << rows << "; faults injected " << FAULTS << ", survived " << survived
              << " (no reported save lost or doubled: " << (doubled == 0 ? "yes" : "no") << ")\n";
    RecordProperty("markings_made", total.made);
    RecordProperty("saves_reported", total.reported);
    RecordProperty("rows_stored", rows);
}

}  // namespace
}  // namespace quorvel
