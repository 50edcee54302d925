// What the tests read of running processes in /proc: their status and
// limits, their descriptors and memory, their CPU time, their children
// among the program's helpers.
#ifndef CRESTPACK_TEST_PROC_READERS_H
#define CRESTPACK_TEST_PROC_READERS_H

#include "support/test_support.h"

#include <fcntl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Reads one line of /proc/PID/FILE that starts with `key`.
inline std::string proc_line(int pid, const char *file, const std::string &key)
{
	std::istringstream in(proc_text(pid, file));
	std::string line;
	while (std::getline(in, line))
		if (line.compare(0, key.size(), key) == 0)
			return line;
	return "";
}

// The soft and hard limits in a /proc/PID/limits line.
inline std::pair<std::string, std::string> limits_of(const std::string &line)
{
	std::istringstream in(line.size() > 26 ? line.substr(26) : "");
	std::string soft, hard;
	in >> soft >> hard;
	return {soft, hard};
}

// Where each descriptor of process `pid` leads: those still open when
// their link is read (one closed between the listing and the read is
// left out, not shown leading nowhere).
inline std::vector<std::string> descriptors_of(int pid)
{
	std::vector<std::string> targets;
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
		std::error_code link_ec;
		std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
		if (!link_ec)
			targets.push_back(e.path().filename().string() + " " + target);
	}
	std::sort(targets.begin(), targets.end());
	return targets;
}

// Whether process `pid` is the template helpers are forked from, as its
// name shows.
inline bool is_template(int pid)
{
	return proc_text(pid, "comm") == "decode-template\n";
}

// The helpers of the program `pid`: its children that are confined (so
// past their start: a template on its way to its exec is not yet named)
// but the template.
inline std::vector<int> helpers_of(int pid)
{
	std::vector<int> helpers;
	for (int child : child_processes(pid))
		if (proc_line(child, "status", "NoNewPrivs:") == "NoNewPrivs:\t1" && !is_template(child))
			helpers.push_back(child);
	return helpers;
}

// The template of the program `pid`, or -1.
inline int template_of(int pid)
{
	for (int child : child_processes(pid))
		if (is_template(child))
			return child;
	return -1;
}

inline int wait_for_helper(int pid)
{
	for (int i = 0; i < 500; i++) {
		std::vector<int> children = helpers_of(pid);
		if (!children.empty())
			return children[0];
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return -1;
}

// Waits until process `pid` holds a descriptor on a path ending in `name`.
inline bool wait_for_descriptor(int pid, const std::string &name)
{
	for (int i = 0; i < 500; i++) {
		for (const std::string &d : descriptors_of(pid))
			if (d.size() >= name.size() && d.compare(d.size() - name.size(), name.size(), name) == 0)
				return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

// Whether process `pid` has ended (or was never there), now.
inline bool process_gone_now(int pid)
{
	std::string state = proc_line(pid, "status", "State:");
	return state.empty() || state.find('Z') != std::string::npos;
}

inline bool process_gone(int pid)
{
	for (int i = 0; i < 500; i++) {
		std::string state = proc_line(pid, "status", "State:");
		if (state.empty() || state.find('Z') != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

// How many of `texts` stand anywhere in the readable memory of process
// `pid`, read through /proc/PID/mem; -1 when that cannot be read.
inline int memory_holds(int pid, const std::vector<std::string> &texts)
{
	std::string proc = "/proc/" + std::to_string(pid);
	int mem = open((proc + "/mem").c_str(), O_RDONLY);
	if (mem < 0)
		return -1;
	std::ifstream maps(proc + "/maps");
	std::string line;
	std::vector<bool> found(texts.size());
	while (std::getline(maps, line)) {
		unsigned long start, end;
		char perms[5];
		// Regions past 1 GiB are a sanitizer's shadow, which holds no data.
		if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' ||
		    end - start > (1ul << 30))
			continue;
		// A megabyte at a time, each read overlapping the last by enough
		// that nothing is missed at a seam.
		constexpr size_t CHUNK = 1 << 20, OVERLAP = 256;
		std::string chunk(CHUNK, '\0');
		for (unsigned long at = start; at < end; at += CHUNK - OVERLAP) {
			size_t want = std::min<unsigned long>(CHUNK, end - at);
			ssize_t got = pread(mem, chunk.data(), want, (off_t)at);
			if (got <= 0)
				break;
			std::string_view seen(chunk.data(), (size_t)got);
			for (size_t i = 0; i < texts.size(); i++)
				found[i] = found[i] || seen.find(texts[i]) != std::string_view::npos;
			if ((size_t)got < want || at + want >= end)
				break;
		}
	}
	close(mem);
	return (int)std::count(found.begin(), found.end(), true);
}

// A process's CPU time as /proc tells it, in seconds; -1 when it cannot.
inline double cpu_seconds_of(int pid)
{
	std::istringstream in(proc_text(pid, "stat"));
	std::string stat;
	std::getline(in, stat);
	size_t end = stat.rfind(')');
	if (end == std::string::npos)
		return -1;
	std::istringstream fields(stat.substr(end + 2));
	std::string field;
	double ticks = 0;
	for (int i = 3; i <= 15 && fields >> field; i++)
		if (i == 14 || i == 15)
			ticks += std::stod(field);
	return ticks / (double)sysconf(_SC_CLK_TCK);
}

// Whether process `pid` maps a shared object whose name holds `name`.
inline bool maps_library(int pid, const std::string &name)
{
	std::string maps = proc_text(pid, "maps");
	return maps.find(name) != std::string::npos;
}

// Stops the job of process `pid` (a process group's leader) with `sig`,
// and waits until the process is stopped. Returns false when it ended
// first.
inline bool stop_the_job(int pid, int sig)
{
	kill(-pid, sig);
	for (;;) {
		if (proc_line(pid, "status", "State:").find('T') != std::string::npos)
			return true;
		if (process_gone_now(pid))
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

// The System V segments process `pid` created that still exist; with
// `unmarked_only`, those left for good: not marked for removal (SHM_DEST),
// which would end one with its last attachment (a helper still dying).
inline int segments_made_by(int pid, bool unmarked_only = false)
{
	std::ifstream in("/proc/sysvipc/shm");
	std::string line;
	std::getline(in, line);   // the heading
	int n = 0;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		long key, id, size, cpid;
		std::string perms;
		if (fields >> key >> id >> perms >> size >> cpid && cpid == pid &&
		    !(unmarked_only && (std::stol(perms, nullptr, 8) & SHM_DEST)))
			n++;
	}
	return n;
}

#endif
