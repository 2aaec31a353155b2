/*
 * Runs a private PostgreSQL server for the tests in a folder of its own under /tmp. The
 * constructor makes the folder, forks a watchdog that cleans up when this process ends, then runs
 * initdb, writes the configuration, starts the server and creates the roles. shared() builds one
 * cluster on first use and the test environment drops it at the end. SQL goes through a new
 * connection for each call, while stopping and freezing act on the server's processes from
 * outside; frozen processes must be thawed before they can answer again.
 */
#include "pg_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quorvel::test_support {

namespace {

namespace fs = std::filesystem;

const char* const PG_BIN = "/usr/lib/postgresql/15/bin";
// initdb refuses to run as root; the cluster then belongs to this system user.
const char* const OWNER = "quorvel-test";

std::unique_ptr<PgCluster> shared_cluster;

bool is_root() {
    return ::geteuid() == 0;
}

// Runs a program and waits for it; output goes to `log` (appended). Returns the
// exit status, or -1 when it did not exit normally.
int run(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        const int fd =
            ::open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // If the log cannot be opened, the program still runs and writes to the output it
        // inherited.
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // execvp takes pointers to non-const characters but does not change them, so the cast is
        // allowed. The array must end with a null pointer.
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
    // An exit with 3 gives 3 and a death by SIGKILL gives -1, so callers need only compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, which suits the error messages and lets
// freeze skip processes that have just ended.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
    void operator()(PGresult* r) const { PQclear(r); }
};

// Opens a connection for this one call. The result stays valid after the connection is closed, so
// it can be returned on its own.
std::unique_ptr<PGresult, ResultCloser> exec_checked(const std::string& conninfo,
                                                     const std::string& sql) {
    // libpq returns an object for a failed connection too; owning it before the status check frees
    // it when this throws.
    std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(conninfo.c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error("test cluster: " + std::string(PQerrorMessage(conn.get())));
    }
    std::unique_ptr<PGresult, ResultCloser> result(PQexec(conn.get(), sql.c_str()));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error("test cluster: " + std::string(PQerrorMessage(conn.get())) +
                                 " in: " + sql);
    }
    return result;
}

}  // namespace

PgCluster::PgCluster() {
    if (is_root() && ::getpwnam(OWNER) == nullptr) {
        // Another test binary may be making it at the same moment.
        run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", OWNER}, "");
        // This second lookup decides, not the exit status of useradd, which also fails when
        // another process has made the user first.
        if (::getpwnam(OWNER) == nullptr) {
            throw std::runtime_error(std::string("test cluster: cannot create the user ") + OWNER);
        }
    }
    // Not TMPDIR: the owner must reach the folder, and a socket path is short.
    std::string pattern = "/tmp/quorvel_pg_XXXXXX";
    // mkdtemp overwrites the X characters in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    dir_ = pattern;
    data_dir_ = dir_ + "/data";
    log_file_ = dir_ + "/commands.log";
    // mkdtemp makes the folder accessible to its creator alone, so without the change of owner the
    // server's user could not enter it.
    if (is_root()) {
        const passwd* owner = ::getpwnam(OWNER);
        if (owner == nullptr || ::chown(dir_.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
            throw std::runtime_error("test cluster: cannot give " + dir_ + " to " + OWNER);
        }
    }

    // The watchdog waits for the end of this process (its pipe closes with it)
    // and then stops the server and removes the folder, whatever ended it.
    int fds[2];
    // Close-on-exec keeps the server and the other programs from inheriting the write end. If one
    // held it, the watchdog would not see the pipe close.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    watchdog_ = ::fork();
    if (watchdog_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (watchdog_ == 0) {
        ::setsid();  // out of the terminal's process group: an interrupt reaches the tests only
        ::signal(SIGINT, SIG_IGN);
        ::close(fds[1]);
        char byte;
        for (;;) {
            // Nothing is ever written, so a result of 0 means that the last write end is gone.
            // That is why the child closed its own copy above.
            const ssize_t n = ::read(fds[0], &byte, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                break;
            }
        }
        // The server removes this file on a clean stop, so after the destructor's normal path only
        // the folder is left to delete.
        if (fs::exists(data_dir_ + "/postmaster.pid")) {
            run_as_owner({std::string(PG_BIN) + "/pg_ctl", "stop", "-D", data_dir_, "-m",
                          "immediate", "-w"});
        }
        // The error code keeps remove_all from throwing. The child then leaves through _exit, so
        // it does not run the exit handlers and static destructors it shares with the tests.
        std::error_code ec;
        fs::remove_all(dir_, ec);
        ::_exit(0);
    }
    ::close(fds[0]);
    // Stays open until the destructor or the end of the process. If a later step of this
    // constructor throws, the destructor does not run and the watchdog cleans up at process exit.
    watchdog_pipe_ = fds[1];

    if (run_as_owner({std::string(PG_BIN) + "/initdb", "-D", data_dir_, "-U", SUPERUSER,
                      "--auth=trust", "--encoding=UTF8", "--no-locale", "--no-sync"}) != 0) {
        throw std::runtime_error("test cluster: initdb failed: " + read_file(log_file_));
    }
    {
        // The last setting in the file wins, so appending overrides initdb's values. Without TCP,
        // clusters of several test binaries can share one port number, as each has its socket in
        // its own folder. The block closes both files before the server reads them.
        std::ofstream conf(data_dir_ + "/postgresql.conf", std::ios::app);
        conf << "\nlisten_addresses = ''\n"
             << "unix_socket_directories = '" << dir_ << "'\n"
             << "port = " << PORT << "\n"
             << "fsync = off\n"
             << "shared_buffers = 16MB\n"
             << "max_connections = 40\n";
        // The first matching line counts, so the password role must stand before the line that
        // trusts everyone.
        std::ofstream hba(data_dir_ + "/pg_hba.conf", std::ios::trunc);
        hba << "local all " << PASSWORD_ROLE << " scram-sha-256\n"
            << "local all all trust\n";
    }
    start();
    exec("postgres", std::string("CREATE ROLE ") + PASSWORD_ROLE + " LOGIN PASSWORD '" + PASSWORD +
                         "'; CREATE ROLE " + LIMITED_ROLE + " LOGIN");
}

PgCluster::~PgCluster() {
    // Stopped processes cannot act on a shutdown request, so they have to continue first.
    thaw();
    try {
        if (running_) {
            stop("fast");
        }
    } catch (...) {
        // The watchdog stops it.
    }
    // Closing the pipe lets the watchdog go on; waiting for it means that the folder has been
    // dealt with when this returns.
    if (watchdog_pipe_ >= 0) {
        ::close(watchdog_pipe_);
        int status;
        ::waitpid(watchdog_, &status, 0);
    }
}

PgCluster& PgCluster::shared() {
    // A cluster that could not start is not tried again for every test.
    static std::string failure;
    // The first caller gets the original exception, later ones a runtime_error with the same text.
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
    if (!shared_cluster) {
        try {
            shared_cluster = std::make_unique<PgCluster>();
        } catch (const std::exception& e) {
            failure = e.what();
            throw;
        }
    }
    return *shared_cluster;
}

void PgClusterEnvironment::TearDown() {
    // Destroys the cluster while the test program is still running, not among the static
    // destructors. A later shared() would build a new one.
    shared_cluster.reset();
}

// Every binary that uses the cluster gets its teardown; registered here, in the
// object that shared() lives in, so that linking the one brings the other.
::testing::Environment* const cluster_environment =
    ::testing::AddGlobalTestEnvironment(new PgClusterEnvironment);

int PgCluster::run_as_owner(const std::vector<std::string>& argv) const {
    std::vector<std::string> full;
    if (is_root()) {
        // The two dashes end runuser's own options, so those in argv reach the program.
        full = {"runuser", "-u", OWNER, "--"};
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full, log_file_);
}

void PgCluster::start() {
    // With -w, pg_ctl returns once the server accepts connections or 60 seconds have passed, so
    // SQL can follow at once.
    if (run_as_owner({std::string(PG_BIN) + "/pg_ctl", "start", "-D", data_dir_, "-l",
                      dir_ + "/server.log", "-w", "-t", "60"}) != 0) {
        throw std::runtime_error("test cluster: pg_ctl start failed: " + read_file(log_file_) +
                                 read_file(dir_ + "/server.log"));
    }
    running_ = true;
}

void PgCluster::stop(const char* mode) {
    // Cleared before the attempt, so after a failed stop the destructor does not try again and
    // leaves the server to the watchdog.
    running_ = false;
    if (run_as_owner({std::string(PG_BIN) + "/pg_ctl", "stop", "-D", data_dir_, "-m", mode, "-w",
                      "-t", "60"}) != 0) {
        throw std::runtime_error(std::string("test cluster: pg_ctl stop -m ") + mode + " failed");
    }
}

void PgCluster::freeze() {
    // The first line of postmaster.pid is the process id of the main server process.
    std::ifstream pid_file(data_dir_ + "/postmaster.pid");
    pid_t postmaster = 0;
    if (!(pid_file >> postmaster) || postmaster <= 0) {
        throw std::runtime_error("test cluster: no postmaster.pid to freeze");
    }
    // The parent is stopped first so that it cannot start new children while /proc is being read.
    if (::kill(postmaster, SIGSTOP) != 0) {
        throw std::system_error(errno, std::generic_category(), "SIGSTOP postmaster");
    }
    frozen_.push_back(postmaster);
    // Its children: the backends and the server's own workers.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (comm) state ppid ...": comm may hold spaces, so read after its ')'.
        const std::string stat = read_file(entry.path().string() + "/stat");
        // The last ')' is the right one, since the name may contain others. From "812 (postgres: a
        // b) S 800 ..." the rest is " S 800 ...", which gives state S and parent 800.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = std::stoi(name);
        // A child that ended in the meantime makes kill fail and is not recorded.
        if (parent == postmaster && ::kill(pid, SIGSTOP) == 0) {
            frozen_.push_back(pid);
        }
    }
}

void PgCluster::thaw() {
    // In reverse order, so the main process, recorded first, continues last. With nothing frozen
    // this does nothing, so a repeated call is harmless.
    for (auto pid = frozen_.rbegin(); pid != frozen_.rend(); ++pid) {
        ::kill(*pid, SIGCONT);
    }
    frozen_.clear();
}

void PgCluster::stop_immediate() {
    // This mode skips the shutdown checkpoint, so the next start goes through crash recovery.
    stop("immediate");
}

std::string PgCluster::conninfo(const std::string& dbname, const std::string& user) const {
    // A host that begins with a slash is taken by libpq as the folder of a Unix socket.
    return "host=" + dir_ + " port=" + std::to_string(PORT) + " dbname=" + dbname + " user=" + user;
}

std::string PgCluster::create_database() {
    const std::string name = "quorvel_" + std::to_string(++database_count_);
    // template0 is required for a locale that differs from the default template's. The statement
    // is sent alone because CREATE DATABASE cannot run in a transaction block, which PQexec makes
    // of several statements.
    exec("postgres", "CREATE DATABASE " + name +
                         " TEMPLATE template0 ENCODING 'UTF8' LOCALE_PROVIDER icu "
                         "ICU_LOCALE 'en-US' LOCALE 'C'");
    return name;
}

void PgCluster::exec(const std::string& dbname, const std::string& sql) const {
    exec_checked(conninfo(dbname), sql);
}

std::string PgCluster::query_value(const std::string& dbname, const std::string& sql) const {
    const auto result = exec_checked(conninfo(dbname), sql);
    // No row, a null and an empty text all give "", so a query that must tell them apart has to do
    // so in its SQL. The row count is tested first because there may be no row 0.
    if (PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0)) {
        return "";
    }
    return std::string(PQgetvalue(result.get(), 0, 0),
                       static_cast<std::size_t>(PQgetlength(result.get(), 0, 0)));
}

// The tables must exist already. All grants go in one string and so in one transaction: if one
// fails, none applies. Where INSERT lists columns, the role cannot set the others, which take
// their defaults.
void PgCluster::grant_table_access(const std::string& dbname, const std::string& role) const {
    // The README's list: history rows are only ever added, with the columns the
    // program writes, and their audit records are written by the server's
    // trigger alone.
    exec(dbname,
         "GRANT SELECT, INSERT, UPDATE ON chart_save_tokens TO " + role +
             "; GRANT SELECT, INSERT (session_name) ON chart_sessions TO " + role +
             "; GRANT SELECT, DELETE, INSERT (session_id, item_key, item_type, status, wobbly, "
             "filled, cavity, painful, note) ON chart_annotations TO " +
             role +
             "; GRANT SELECT, INSERT (session_id, action_label, snapshot_json) "
             "ON chart_history TO " +
             role + "; GRANT SELECT ON chart_history_audit TO " + role +
             "; GRANT SELECT ON perio_exams, perio_values, perio_changes TO " + role);
}

}  // namespace quorvel::test_support
