// What the benchmarks share: a device root with the transceiver's port, and programs of the
// build started in the background.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

// A temporary device root, made QUENMIRA_ROOT, with dev/ttyHS0 a pty whose other end (master)
// the benchmark holds.
struct BenchDevice
{
    BenchDevice()
    {
        char tmpl[] = "/tmp/qmr-bench-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("QUENMIRA_ROOT", root.c_str(), 1);
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) abort();
        std::filesystem::create_directories(root + "/dev");
        std::filesystem::create_directories(root + "/mnt/userrw");
        std::filesystem::create_directory_symlink(name, root + "/dev/ttyHS0");
    }
    ~BenchDevice()
    {
        close(master);
        close(slave);
        std::filesystem::remove_all(root);
    }
    std::string root;
    int master = -1, slave = -1;
};

// A program of the build (bin/NAME) with its output thrown away, or with its standard output
// on a pipe (out) when captureOutput is set; stopped when this goes.
struct BenchProgram
{
    BenchProgram(const std::string& name, std::vector<std::string> args, bool captureOutput = false)
    {
        args.insert(args.begin(), std::string(QUENMIRA_BIN_DIR) + "/" + name);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeFds[2] = {-1, -1};
        if (captureOutput)
        {
            if (pipe2(pipeFds, O_CLOEXEC) != 0) abort();
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
            out = pipeFds[0];
        }
        else
        {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) abort();
        posix_spawn_file_actions_destroy(&actions);
        if (pipeFds[1] >= 0) close(pipeFds[1]);
    }
    // Reads the captured output up to and including the next line; false at its end.
    bool ReadLine(std::string* line)
    {
        line->clear();
        char c;
        while (read(out, &c, 1) == 1)
        {
            if (c == '\n') return true;
            *line += c;
        }
        return false;
    }
    // Waits for a program that ends by itself.
    void Wait()
    {
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~BenchProgram()
    {
        if (out >= 0) close(out);
        if (pid < 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    int out = -1;
};
