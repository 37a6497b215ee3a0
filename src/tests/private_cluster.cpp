/*
 * Starts a one-node Slurm cluster on the loopback address for a test, run by the current user with
 * its files under one scratch folder. start() brings up munged, then writes the configuration,
 * then launches slurmctld and slurmd, and returns once the node is idle. From then on command()
 * runs Slurm's client programs against that cluster; state() parses their output and wait_for()
 * polls it. The destructor cancels remaining jobs before it stops the daemons, using the process
 * ids that start() stored.
 */
#include "private_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "wait.h"

namespace ostrel::testing {

namespace {

namespace fs = std::filesystem;

// The daemons live in sbin, which a test runner's PATH may not hold.
std::string find_program(const std::string& name) {
    std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // These come after PATH, so a program found through PATH wins. With PATH unset the list begins
    // with a colon, and the empty first entry is skipped below.
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// A TCP port nothing listens on now. Another program could take it before the daemon does, which
// then fails to start and says so in its log.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zero-initialised struct, which makes bind() pick a free one;
    // getsockname() then reads the choice back into the same struct.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

std::string short_host_name() {
    // The call gets one byte less than the buffer, so the name ends in a zero even when it is cut
    // short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    std::string host(name);
    // "node7.lan" becomes "node7". Without a dot, find() gives npos and the whole name is kept.
    // slurmd looks for its own NodeName entry under the short name.
    return host.substr(0, host.find('.'));
}

// The last lines of a daemon's log: what it said before it gave up.
std::string log_end(const fs::path& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string end;
    // Five lines start at index 2 and give the last three; two lines start at 0. The size test
    // keeps the unsigned subtraction from wrapping.
    for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) end += " | " + lines[i];
    return end.empty() ? " (its log " + log.string() + " is empty)" : end;
}

}  // namespace

// conf_ is built from the member scratch_, as the parameter has already been moved from, so the
// class must declare scratch_ before conf_.
PrivateCluster::PrivateCluster(fs::path scratch) : scratch_(std::move(scratch)), conf_(scratch_ / "slurm.conf") {}

// Returns an empty string on success, otherwise a message saying what failed. Daemons started
// before a failure keep running until the destructor.
std::string PrivateCluster::start() {
    std::error_code ec;
    for (const char* folder : {"munge", "state", "spool", "log"}) fs::create_directories(scratch_ / folder, ec);
    if (ec) return scratch_.string() + ": " + ec.message();
    const std::string munged = find_program("munged");
    const std::string controller = find_program("slurmctld");
    const std::string node = find_program("slurmd");
    if (munged.empty() || controller.empty() || node.empty()) {
        return "Slurm's daemons are not installed (munged, slurmctld, slurmd: Debian's munge and slurm-wlm)";
    }
    const passwd* user = ::getpwuid(::getuid());
    if (user == nullptr) return "this user has no name, which Slurm's configuration needs";

    // munged refuses a key others can read and a socket folder others cannot enter.
    const fs::path key = scratch_ / "munge" / "key";
    {
        // The inner block closes the stream, so the whole key is on disk before its mode changes
        // and munged reads it.
        std::ofstream out(key, std::ios::binary);
        std::random_device entropy;
        for (int i = 0; i < 1024; ++i) out.put(static_cast<char>(entropy() & 0xff));
        if (!out) return key.string() + ": cannot be written";
    }
    fs::permissions(key, fs::perms::owner_read, ec);
    fs::permissions(scratch_ / "munge", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
    const fs::path socket = scratch_ / "munge" / "socket";
    munged_ = spawn_quiet({munged, "--foreground", "--key-file=" + key.string(), "--socket=" + socket.string(),
                           "--pid-file=" + (scratch_ / "munge" / "pid").string(),
                           "--log-file=" + (scratch_ / "log" / "munged.log").string(),
                           "--seed-file=" + (scratch_ / "munge" / "seed").string()});
    // A process id alone does not show that munged is ready. Slurm's daemons authenticate through
    // this socket, so it has to exist before they start.
    if (munged_ < 0 || !wait_for_path(socket)) {
        return "munged did not start:" + log_end(scratch_ / "log" / "munged.log");
    }

    const std::string host = short_host_name();
    const int controller_port = free_port();
    // Both ports are released before any daemon binds them, so the second call may return the
    // first port again; the loop draws until they differ.
    int node_port = free_port();
    while (node_port == controller_port) node_port = free_port();
    const auto at = [&](const std::string& name) { return (scratch_ / name).string(); };
    {
        std::ofstream out(conf_);
        out << "ClusterName=virels-test\n"
            << "SlurmctldHost=" << host << "(127.0.0.1)\n"
            << "SlurmctldPort=" << controller_port << "\nSlurmdPort=" << node_port << "\n"
            << "SlurmUser=" << user->pw_name << "\nSlurmdUser=" << user->pw_name << "\n"
            << "AuthType=auth/munge\nCryptoType=crypto/munge\nAuthInfo=socket=" << socket.string() << "\n"
            << "StateSaveLocation=" << at("state") << "\nSlurmdSpoolDir=" << at("spool") << "\n"
            << "SlurmctldPidFile=" << at("slurmctld.pid") << "\nSlurmdPidFile=" << at("slurmd.pid") << "\n"
            << "SlurmctldLogFile=" << at("log/slurmctld.log") << "\nSlurmdLogFile=" << at("log/slurmd.log") << "\n"
            // Nothing of the machine's own: no cgroups, no accounting database, no mail.
            << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nMpiDefault=none\n"
            << "JobCompType=jobcomp/filetxt\nJobCompLoc=" << at("log/jobcomp") << "\n"
            << "AccountingStorageType=accounting_storage/none\nMailProg=/bin/true\n"
            << "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
            // Finished jobs stay visible to scontrol for the whole test.
            << "MinJobAge=3600\nReturnToService=2\n"
            << "NodeName=" << host << " NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN\n"
            << "PartitionName=main Nodes=" << host << " Default=YES MaxTime=INFINITE State=UP\n";
        if (!out) return conf_.string() + ": cannot be written";
    }
    // Slurm's client programs find their configuration through this variable. command() passes
    // them no path, so it must be set before the first call.
    environment_.set("SLURM_CONF", conf_.string());
    // -D keeps the daemon in the foreground, so the stored id is that of the daemon itself and not
    // of a parent that exits.
    controller_ = spawn_quiet({controller, "-D", "-i", "-f", conf_.string()});
    if (controller_ < 0) return "slurmctld did not start";
    node_ = spawn_quiet({node, "-D", "-f", conf_.string()});
    if (node_ < 0) return "slurmd did not start";
    // The match is exact: one node in one partition prints one line, and "idle*", which sinfo
    // shows for a node that does not respond, does not count.
    const bool idle = wait_until([&] { return command({"sinfo", "-h", "-o", "%T"}).out == "idle\n"; },
                                 std::chrono::seconds(90), std::chrono::milliseconds(200));
    if (!idle) {
        return "the node never became idle: slurmctld" + log_end(scratch_ / "log" / "slurmctld.log") + "; slurmd" +
               log_end(scratch_ / "log" / "slurmd.log");
    }
    return {};
}

PrivateCluster::~PrivateCluster() {
    // Jobs first, so that no job step outlives the node daemon that started it.
    if (controller_ > 0 && node_ > 0) {
        const ProgramOutcome jobs = command({"squeue", "-h", "-o", "%A"});
        std::stringstream ids(jobs.out);
        for (std::string id; ids >> id;) command({"scancel", id});
        // The result is ignored on purpose: if jobs linger past the limit, the daemons are stopped
        // all the same.
        wait_until([&] { return command({"squeue", "-h", "-o", "%A"}).out.empty(); }, std::chrono::seconds(60),
                   std::chrono::milliseconds(200));
    }
    // Reverse of the start order; munged goes last because the other two authenticate through it.
    stop_child(node_);
    stop_child(controller_);
    stop_child(munged_);
}

// args must hold at least the program's name, since its first element is replaced by the full
// path.
ProgramOutcome PrivateCluster::command(std::vector<std::string> args) const {
    args[0] = find_program(args[0]);
    return run_to_end(std::move(args), scratch_, std::chrono::seconds(120));
}

// Returns each JobState value in scontrol's output, joined by spaces, since a job array prints one
// record per task: "RUNNING PENDING", for example. The result is empty if scontrol fails.
std::string PrivateCluster::state(const std::string& job) const {
    const ProgramOutcome shown = command({"scontrol", "show", "job", job});
    if (shown.status != 0) return {};
    static const std::regex job_state(R"(JobState=([A-Z_]+))");
    std::string states;
    for (auto it = std::sregex_iterator(shown.out.begin(), shown.out.end(), job_state); it != std::sregex_iterator();
         ++it) {
        states += (states.empty() ? "" : " ") + (*it)[1].str();
    }
    return states;
}

// True once every state the job shows is among the space-separated states, false if the limit
// passes first. With "COMPLETED FAILED", a job showing "COMPLETED RUNNING" keeps waiting because
// of RUNNING. The padding spaces make each state match only as a whole word.
bool PrivateCluster::wait_for(const std::string& job, const std::string& states, std::chrono::seconds limit) const {
    const std::string wanted = " " + states + " ";
    return wait_until(
        [&] {
            std::stringstream words(state(job));
            bool any = false;
            for (std::string word; words >> word; any = true) {
                if (wanted.find(" " + word + " ") == std::string::npos) return false;
            }
            // Stays false when state() returned nothing, so a job that scontrol cannot show is
            // polled again and not taken as finished.
            return any;
        },
        limit, std::chrono::milliseconds(200));
}

}  // namespace ostrel::testing
