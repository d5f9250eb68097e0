// spawn_time: runs a command once and prints its wall time in seconds, its
// peak resident memory in KiB and the processor time in seconds that it and
// its threads took, user and system together. Linked statically and kept
// small, so that its own start-up and memory are not what is measured.
//
//	spawn_time command [argument...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char *argv[])
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: spawn_time command [argument...]\n");
		return 2;
	}
	auto start = std::chrono::steady_clock::now();
	pid_t pid = vfork();
	if (pid == 0) {
		execvp(argv[1], argv + 1);
		_exit(127);
	}
	int status = 0;
	rusage usage{};
	if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) {
		std::perror("spawn_time");
		return 2;
	}
	std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
	auto seconds = [](timeval t) {
		return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
	};
	std::printf("%.6f %ld %.6f\n", wall.count(), usage.ru_maxrss,
		    seconds(usage.ru_utime) + seconds(usage.ru_stime));
	return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
