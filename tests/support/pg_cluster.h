#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvel::test_support {

// A throw-away PostgreSQL cluster for one test binary: made by initdb in a fresh
// temporary folder, listening on a Unix socket in that folder only, run as a user
// other than root, and removed at the end. A watchdog process stops the server
// and removes the folder when the test binary ends in any way, a crash included.
class PgCluster {
  public:
    // The superuser that every helper below connects as.
    static constexpr const char* SUPERUSER = "quorvel_admin";
    // A login role that must give its password (SCRAM).
    static constexpr const char* PASSWORD_ROLE = "quorvel_pw";
    static constexpr const char* PASSWORD = "pw-Quorvel-4711";
    // A login role with no rights of its own; grant_table_access gives it the
    // chart tables of one database.
    static constexpr const char* LIMITED_ROLE = "quorvel_rw";

    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // The binary's cluster, started at its first use and stopped when the tests end.
    static PgCluster& shared();

    const std::string& socket_dir() const { return dir_; }
    int port() const { return PORT; }
    // A key=value connection string for a database of this cluster.
    std::string conninfo(const std::string& dbname, const std::string& user = SUPERUSER) const;

    // A new, empty database whose default collation is a linguistic one (ICU
    // en-US), so that an ORDER BY without COLLATE "C" shows.
    std::string create_database();
    // Runs statements as the superuser; throws with the server's message.
    void exec(const std::string& dbname, const std::string& sql) const;
    // Reads the first column of the first row as text ("" for none or null).
    std::string query_value(const std::string& dbname, const std::string& sql) const;
    // Gives `role` the least the program needs on the chart tables of `dbname`
    // (with the server store's chart_save_tokens and chart_history_audit): history
    // rows may be added but neither changed nor removed, audit records only read.
    void grant_table_access(const std::string& dbname, const std::string& role) const;

    // Kills the server at once, as a crash would (pg_ctl stop -m immediate).
    void stop_immediate();
    void start();
    bool running() const { return running_; }
    // Stops every process of the server (SIGSTOP), the postmaster first so that
    // it starts no other, as a machine that no longer schedules them would;
    // thaw() lets them go on. The destructor thaws a frozen server.
    void freeze();
    void thaw();

  private:
    static constexpr int PORT = 5432;
    int run_as_owner(const std::vector<std::string>& argv) const;
    void stop(const char* mode);

    std::string dir_;
    std::string data_dir_;
    std::string log_file_;
    bool running_ = false;
    int watchdog_pipe_ = -1;
    pid_t watchdog_ = -1;
    int database_count_ = 0;
    std::vector<pid_t> frozen_;
};

// Stops the shared cluster after the last test, when one was started.
class PgClusterEnvironment : public ::testing::Environment {
  public:
    void TearDown() override;
};

}  // namespace quorvel::test_support
