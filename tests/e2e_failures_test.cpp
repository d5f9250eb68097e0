// Failures, each one line on stderr with status 2 and the folder as it
// was: bad images, full and read-only disks, whatever stands at the
// temporary name, closed standard streams, FIFOs, little memory.
#if defined(__linux__)
#include <sys/mount.h>
#endif
#include "e2e_support.h"

namespace {

// Every failure: one line on stderr naming the file and the reason, exit
// status 2, and the folder exactly as it was.
TEST_F(Tool, Failures)
{
	const bytes ok = image(4096, 1, 2);
	const std::string usage = "usage: prep_db_bin [--sync] major minor\n";
	const std::string image_err = "prep_db_bin: Vordalune.bin: ";
	const std::string copy_err = "prep_db_bin: Vordalune.0801.0004.1.2.bin: ";
	const std::string temp_err = "prep_db_bin: Vordalune.0801.0004.1.2.bin.tmp: ";
	// The Windows build gives the system's own words, here as wine has them.
	// clang-format off
	const struct {
		const char *what;
		std::vector<std::pair<std::string, bytes>> files; // "<dir>" makes a folder
		std::vector<std::string> args;
		rlim_t file_size_limit;
		std::string err, windows_err;
	} cases[] = {
		{"no arguments", {{image_name, ok}}, {}, RLIM_INFINITY, usage, usage},
		{"one argument", {{image_name, ok}}, {"1"}, RLIM_INFINITY, usage, usage},
		{"no image", {}, {"1", "2"}, RLIM_INFINITY,
		 image_err + "No such file or directory\n", image_err + "File not found\n"},
		{"image is a folder", {{image_name, "<dir>"}}, {"1", "2"}, RLIM_INFINITY,
		 image_err + "not a regular file\n", image_err + "not a regular file\n"},
		{"empty image", {{image_name, ""}}, {"1", "2"}, RLIM_INFINITY,
		 image_err + "0 bytes, shorter than the 396-byte header\n",
		 image_err + "0 bytes, shorter than the 396-byte header\n"},
		{"short image", {{image_name, ok.substr(0, 395)}}, {"1", "2"}, RLIM_INFINITY,
		 image_err + "395 bytes, shorter than the 396-byte header\n",
		 image_err + "395 bytes, shorter than the 396-byte header\n"},
		{"folder where the copy goes", {{image_name, ok}, {copy_1_2, "<dir>"}}, {"1", "2"}, RLIM_INFINITY,
		 copy_err + "Is a directory\n", copy_err + "Is a directory\n"},
		{"full disk, old copy", {{image_name, ok}, {copy_1_2, "old"}}, {"1", "2"}, 4096,
		 temp_err + "File too large\n", temp_err + "General failure\n"},
		{"full disk, large image", {{image_name, image(5 << 20, 1, 2)}}, {"1", "2"}, 3 << 20,
		 temp_err + "File too large\n", temp_err + "General failure\n"},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear();
		for (const auto &[name, content] : c.files) {
			if (content == "<dir>")
				fs::create_directory(dir / name);
			else
				put(name, content);
		}
		snapshot before = files();
		result r = run(c.args, {c.file_size_limit});
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, lines(windows ? c.windows_err : c.err));
		EXPECT_FOLDER(files(), before);
	}
}

// When standard output cannot take a program's line (here it is a full
// disk), the program says so with status 2. For prep_db_bin the run is
// over by then: the image and its copy are prepared when the versions
// match, and nothing is changed when they do not.
TEST_F(Tool, OutputCannotBeWritten)
{
#if defined(__linux__)
	if (windows)
		GTEST_SKIP() << "wine reports writes to /dev/full as done";
	auto run_to_full_disk = [&](const std::vector<std::string> &command,
				    const std::vector<std::string> &args) {
		pid_t pid = spawn(command, args, "/dev/full", root / "stderr", {});
		int ws = 0;
		waitpid(pid, &ws, 0);
		return result{WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws), "",
			      read_file(root / "stderr")};
	};
	const std::string full = "No space left on device\n";
	const bytes before = image(4096, 1, 2);
	put(image_name, before);
	const snapshot unprepared = files();

	result r = run_to_full_disk(tool_command(), {"1", "3"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "prep_db_bin: standard output: " + full);
	EXPECT_FOLDER(files(), unprepared);

	r = run_to_full_disk(tool_command(), {"1", "2"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "prep_db_bin: standard output: " + full);
	expect_prepared(before, get(image_name), get(copy_1_2));

	r = run_to_full_disk(verify_command(), {image_name});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "verify_db_bin: standard output: " + full);
#else
	GTEST_SKIP() << "needs /dev/full (Linux)";
#endif
}

// Real faults on a small file system of the test's own: a full disk, then
// the same file system read-only. Needs root and mount(2); else skipped.
TEST_F(Tool, FullAndReadOnlyFileSystem)
{
#if defined(__linux__)
	const fs::path mnt = root / "small";
	fs::create_directory(mnt);
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting a small tmpfs needs root";
	if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
		const std::string why = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
		if (std::getenv("PREP_DB_BIN_REQUIRE_MOUNTS"))
			FAIL() << why << " (and PREP_DB_BIN_REQUIRE_MOUNTS is set)";
		GTEST_SKIP() << why;
	}
	struct unmount {
		const fs::path &at;
		~unmount() { umount2(at.c_str(), MNT_DETACH); }
	} unmount_at_end{mnt};
	dir = mnt;
	// Full as the image grows, its copy having taken the last free block
	// (64 KiB: the image's 28, a file's 4 and the copy's 32): the undo
	// cuts the image back to the length that it still has.
	put(image_name, image(28 << 10, 1, 2));
	put("filler", bytes(4 << 10, 'x'));
	snapshot at_start = files();
	result full = run({"1", "2"});
	EXPECT_EQ(full.status, 2);
	EXPECT_EQ(full.err, lines(windows ? "prep_db_bin: Vordalune.bin: Disk full\n"
					  : "prep_db_bin: Vordalune.bin: No space left on device\n"));
	EXPECT_FOLDER(files(), at_start);
	fs::remove(dir / "filler");

	put(image_name, image(40 << 10, 1, 2)); // with its copy, more than 64 KiB
	put(copy_1_2, "old copy");
	snapshot before = files();
	// clang-format off
	const struct {
		const char *what;
		unsigned long flags;
		std::string err, windows_err;
	} cases[] = {
		// Wine reports a write that fills the disk as a short one, which
		// the C runtime then gives as EINVAL; Windows itself says the disk
		// is full.
		{"full", 0, "prep_db_bin: Vordalune.0801.0004.1.2.bin.tmp: No space left on device\n",
		 "prep_db_bin: Vordalune.0801.0004.1.2.bin.tmp: Invalid argument\n"},
		{"read-only", MS_REMOUNT | MS_RDONLY, "prep_db_bin: Vordalune.bin: Read-only file system\n",
		 "prep_db_bin: Vordalune.bin: Access denied\n"},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.flags) {
			ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", c.flags, "size=64k"), 0)
				<< std::strerror(errno);
		}
		result r = run({"1", "2"});
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, lines(windows ? c.windows_err : c.err));
		EXPECT_FOLDER(files(), before);
	}

	// Full half-way through the copy of a 16 MiB image.
	ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=24m"), 0) << std::strerror(errno);
	put(image_name, image_with_content(16 << 20));
	put(copy_1_2, "old copy");
	before = files();
	result r = run({"1", "2"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, lines(windows ? cases[0].windows_err : cases[0].err));
	EXPECT_FOLDER(files(), before);
#else
	GTEST_SKIP() << "Linux only";
#endif
}

// Whatever stands at the temporary name is removed, never followed or
// written through; the copy is always a regular file of its own. A folder
// there is left alone and the run refused.
TEST_F(Tool, WhateverStandsAtTheTemporaryName)
{
	const std::string temp = copy_1_2 + temp_suffix;
	const fs::path outside = root / "outside.bin";
	using plant_fn = void (*)(const fs::path &at, const fs::path &image, const fs::path &outside);
	// clang-format off
	const struct {
		const char *what;
		plant_fn plant;
		// Wine waits on a FIFO, and removes what a link points to where
		// Windows removes the link; Windows cannot remove a name of a file
		// that is open (the image, for a hard link), and refuses the run.
		bool posix_only;
	} cases[] = {
		{"a stale copy", [](const fs::path &at, const fs::path &, const fs::path &) {
			std::ofstream(at) << "stale";
		 }, false},
		{"a read-only stale copy", [](const fs::path &at, const fs::path &, const fs::path &) {
			std::ofstream(at) << "stale";
			fs::permissions(at, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
		 }, false},
		{"a link to a file outside", [](const fs::path &at, const fs::path &, const fs::path &outside) {
			fs::create_symlink(outside, at);
		 }, true},
		{"a dangling link", [](const fs::path &at, const fs::path &, const fs::path &outside) {
			fs::create_symlink(outside.parent_path() / "nowhere", at);
		 }, true},
		{"a hard link to the image", [](const fs::path &at, const fs::path &image, const fs::path &) {
			fs::create_hard_link(image, at);
		 }, true},
		{"a FIFO", [](const fs::path &at, const fs::path &, const fs::path &) {
			mkfifo(at.c_str(), 0666);
		 }, true},
		{"a link to a device", [](const fs::path &at, const fs::path &, const fs::path &) {
			fs::create_symlink("/dev/null", at);
		 }, true},
	};
	// clang-format on
	const bytes before = image_with_content(4096);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (windows && c.posix_only)
			continue;
		clear();
		put(image_name, before);
		put(copy_1_2, "old copy");
		std::ofstream(outside) << "outside";
		c.plant(dir / temp, dir / image_name, outside);
		result r = run({"1", "2"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, summary_line(4096));
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(get(image_name) == prepared(before));
		EXPECT_TRUE(get(copy_1_2) == prepared(before));
		EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / copy_1_2)));
		EXPECT_EQ(files().size(), 2u) << "nothing left at the temporary name";
		EXPECT_EQ(read_file(outside), "outside");
		EXPECT_FALSE(fs::exists(root / "nowhere"));
	}

	clear();
	put(image_name, before);
	put(copy_1_2, "old copy");
	fs::create_directory(dir / temp);
	snapshot at_start = files();
	result r = run({"1", "2"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, lines("prep_db_bin: " + temp + ": Is a directory\n"));
	EXPECT_FOLDER(files(), at_start);
}

// Started without one of its standard streams, the tool never writes a line
// into the image, which would otherwise be opened in the stream's place.
TEST_F(Tool, ClosedStandardStreams)
{
	if (windows)
		GTEST_SKIP() << "POSIX descriptors; wine gives the program handles of its own";
	const bytes ok = image(4096, 1, 2);
	// clang-format off
	const struct {
		const char *what;
		bytes image;
		std::vector<std::string> args;
		int status;
		std::string out, err;
	} cases[] = {
		{"completed run", ok, {"1", "2"}, 0, "major 1, minor 2, len 1000 nlen 1010\n", ""},
		{"mismatch", ok, {"1", "3"}, 1, mismatch, ""},
		{"short image", ok.substr(0, 395), {"1", "2"}, 2, "",
		 "prep_db_bin: Vordalune.bin: 395 bytes, shorter than the 396-byte header\n"},
	};
	// clang-format on
	for (int fd : {0, 1, 2}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.what) + ", descriptor " + std::to_string(fd) + " closed");
			clear();
			put(image_name, c.image);
			process_setup closed;
			closed.closed_fd = fd;
			result r = run(c.args, closed);
			EXPECT_EQ(r.status, c.status);
			EXPECT_EQ(r.out, fd == 1 ? "" : c.out);
			EXPECT_EQ(r.err, fd == 2 ? "" : c.err);
			EXPECT_TRUE(get(image_name) == (c.status == 0 ? prepared(c.image) : c.image))
				<< "the image holds a message";
		}
	}
}

// Where there is no null device to open in their place (a minimal chroot),
// closed standard streams are still never the image: a closed stdout is a
// pipe that nobody reads, and a completed run says that its line was lost.
TEST_F(Tool, ClosedStandardStreamsWithoutNullDevice)
{
	if (windows)
		GTEST_SKIP() << "POSIX descriptors";
	const bytes ok = image(4096, 1, 2);
	const std::string summary = "major 1, minor 2, len 1000 nlen 1010\n";
	const std::string short_line =
		"prep_db_bin: Vordalune.bin: 395 bytes, shorter than the 396-byte header\n";
	// clang-format off
	const struct {
		const char *what;
		int fd;
		bool verify;
		bytes image;
		int status;
		std::string out, err;
	} cases[] = {
		{"stdin, completed run", 0, false, ok, 0, summary, ""},
		{"stdout, completed run", 1, false, ok, 2, "", "prep_db_bin: standard output: Broken pipe\n"},
		{"stderr, completed run", 2, false, ok, 0, summary, ""},
		{"stdout, short image", 1, false, ok.substr(0, 395), 2, "", short_line},
		{"stderr, short image", 2, false, ok.substr(0, 395), 2, "", ""},
		{"stdout, verify", 1, true, prepared(ok), 2, "", "verify_db_bin: standard output: Broken pipe\n"},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear();
		put(image_name, c.image);
		process_setup closed;
		closed.closed_fd = c.fd;
		closed.no_null_device = true;
		result r = c.verify ? verify({}, closed) : run({"1", "2"}, closed);
		if (r.status == cannot_hide_dev)
			GTEST_SKIP() << "no mount namespace to run without /dev/null in (needs root or user "
					"namespaces)";
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		const bool changed = !c.verify && c.image.size() >= header_end;
		EXPECT_TRUE(get(image_name) == (changed ? prepared(c.image) : c.image));
		EXPECT_EQ(fs::exists(dir / copy_1_2), changed);
	}
}

// Trouble is one line on stderr whatever else failed (here stdout too),
// and a name's control bytes in a line are escaped as in a JSON string, so
// that no name splits a line; its quotes and backslashes stay.
TEST_F(Tool, OneLineOfTroubleAndEscapedNames)
{
	if (windows)
		GTEST_SKIP() << "POSIX file names and /dev/full";
	const bytes ok = image(4096, 1, 2);
	const std::string odd = "a\nb\"c\\d.bin";
	// clang-format off
	const struct {
		const char *what;
		bool verify;
		std::vector<std::string> args;
		bool full_stdout;
		int status;
		std::string out, err;
	} cases[] = {
		{"verify, a missing file, stdout full", true, {image_name, "missing.bin"}, true, 2, "",
		 "verify_db_bin: missing.bin: No such file or directory\n"},
		{"verify, a missing file named oddly", true, {odd}, false, 2, "",
		 "verify_db_bin: a\\u000ab\"c\\d.bin: No such file or directory\n"},
		{"verify, an odd name not prepared", true, {std::string(image_name) + "\n"}, false, 1,
		 "Vordalune.bin\\u000a: not prepared, version 1.2: length field says 0 bytes, the file has 4096\n", ""},
		{"prepare, a folder at the copy's name, stdout full", false, {"1", "2"}, true, 2, "",
		 "prep_db_bin: Vordalune.0801.0004.1.2.bin: Is a directory\n"},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear();
		put(image_name, ok);
		put(std::string(image_name) + "\n", ok);
		fs::create_directory(dir / copy_1_2);
		const snapshot at_start = files();
		const fs::path out = c.full_stdout ? "/dev/full" : root / "stdout", err = root / "stderr";
		const int status =
			wait_for(spawn(c.verify ? verify_command() : tool_command(), c.args, out, err, {}));
		EXPECT_EQ(status, c.status);
		EXPECT_EQ(c.full_stdout ? "" : read_file(out), c.out);
		EXPECT_EQ(read_file(err), c.err);
		EXPECT_FOLDER(files(), at_start);
	}
}

// A standard stream appended to the image, or to a file that verify_db_bin
// reads, would put the program's lines into it: the run is refused before
// anything is written, with a line on the other stream, or none when both
// are the file.
TEST_F(Tool, StandardStreamsThatAreTheFilesWorkedOn)
{
	if (windows)
		GTEST_SKIP() << "POSIX redirections";
	const bytes ok = image(4096, 1, 2);
	const fs::path other = root / "other";
	// clang-format off
	const struct {
		const char *what;
		bool verify;
		std::vector<std::string> args;
		std::string out_to, err_to, line;
	} cases[] = {
		{"stdout, the image", false, {"1", "2"}, image_name, "", "prep_db_bin: standard output is Vordalune.bin: not changed\n"},
		{"stderr, the image", false, {"1", "2"}, "", image_name, "prep_db_bin: standard error is Vordalune.bin: not changed\n"},
		{"both, the image", false, {"1", "2"}, image_name, image_name, ""},
		{"stdout, the image, a mismatch", false, {"1", "3"}, image_name, "", "prep_db_bin: standard output is Vordalune.bin: not changed\n"},
		{"stderr, the copy", false, {"1", "2"}, "", copy_1_2, "prep_db_bin: standard error is Vordalune.0801.0004.1.2.bin: not changed\n"},
		{"stdout, the temporary copy", false, {"1", "2"}, copy_1_2 + temp_suffix, "", "prep_db_bin: standard output is Vordalune.0801.0004.1.2.bin.tmp: not changed\n"},
		{"stderr, the temporary copy", false, {"1", "2"}, "", copy_1_2 + temp_suffix, "prep_db_bin: standard error is Vordalune.0801.0004.1.2.bin.tmp: not changed\n"},
		{"verify, stdout, the second file", true, {image_name, copy_1_2}, copy_1_2, "", "verify_db_bin: standard output is Vordalune.0801.0004.1.2.bin: nothing verified\n"},
		{"verify, stderr, the image", true, {}, "", image_name, "verify_db_bin: standard error is Vordalune.bin: nothing verified\n"},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear();
		put(image_name, c.verify ? prepared(ok) : ok);
		put(copy_1_2, c.verify ? prepared(ok) : bytes("old copy"));
		fs::remove(other);
		for (const auto &to : {c.out_to, c.err_to})
			if (!to.empty() && !fs::exists(dir / to))
				put(to, "");
		const snapshot at_start = files();
		process_setup append;
		append.append = true;
		const fs::path out = c.out_to.empty() ? other : dir / c.out_to;
		const fs::path err = c.err_to.empty() ? other : dir / c.err_to;
		const int status = wait_for(
			spawn(c.verify ? verify_command() : tool_command(), c.args, out, err, append));
		EXPECT_EQ(status, 2);
		EXPECT_EQ(read_file(other), c.line);
		EXPECT_FOLDER(files(), at_start);
	}
}

// FIFOs and devices are not images: refused at once, without waiting for
// a writer, by both programs; verify_db_bin goes on to the next file.
TEST_F(Tool, FifosAndDevices)
{
	if (windows)
		GTEST_SKIP() << "POSIX FIFOs and devices";
	const std::string refused = "prep_db_bin: Vordalune.bin: not a regular file\n";
	ASSERT_EQ(mkfifo((dir / image_name).c_str(), 0666), 0);
	result r = run({"1", "2"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, refused);
	fs::remove(dir / image_name);
	fs::create_symlink("/dev/zero", dir / image_name);
	r = run({"1", "2"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, refused);

	fs::remove(dir / image_name);
	put(image_name, image(4096, 1, 2));
	ASSERT_EQ(run({"1", "2"}).status, 0);
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
	r = verify({"fifo", "/dev/zero", copy_1_2});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, copy_1_2 + ": prepared, version 1.2, 4112 bytes, checksum 0x585B\n");
	EXPECT_EQ(r.err, "verify_db_bin: fifo: not a regular file\n"
			 "verify_db_bin: /dev/zero: not a regular file\n");
}

// An image that may only be read still has its version checked.
TEST_F(Tool, ReadOnlyImage)
{
	if (windows && geteuid() == 0)
		GTEST_SKIP() << "as root, wine's files are writable whatever their mode";
	put(image_name, image(4096, 1, 2));
	fs::permissions(dir / image_name,
			fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
	fs::permissions(dir, fs::perms::all);
	snapshot at_start = files();
	process_setup nobody_runs;
	nobody_runs.as_nobody = true;
	if (geteuid() == 0 && run({"--version"}, nobody_runs).status == 127)
		GTEST_SKIP() << "the user nobody cannot start a program in " << fs::temp_directory_path();
	result r = run({"1", "3"}, nobody_runs);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, lines(mismatch));
	EXPECT_EQ(r.err, "");
	r = run({"1", "2"}, nobody_runs);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, lines(windows ? "prep_db_bin: Vordalune.bin: Access denied\n"
				       : "prep_db_bin: Vordalune.bin: Permission denied\n"));
	EXPECT_FOLDER(files(), at_start);
}

// A folder that may not be written: the line names the folder, which the
// user can mend, and why; not the temporary copy, which they never made.
// As root, run by the user nobody, for whom the folder's permissions hold.
TEST_F(Tool, FolderThatCannotBeWritten)
{
	if (windows)
		GTEST_SKIP() << "a folder's permissions are not POSIX modes there";
	put(image_name, image(4096, 1, 2));
	put(copy_1_2, "old copy");
	const auto everyone = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
	const auto may_search = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
	const auto may_write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
	fs::permissions(dir / image_name, everyone | may_write);
	fs::permissions(dir, everyone | may_search);
	const snapshot at_start = files();
	process_setup nobody_runs;
	nobody_runs.as_nobody = true;
	if (geteuid() == 0 && run({"--version"}, nobody_runs).status == 127)
		GTEST_SKIP() << "the user nobody cannot start a program in " << fs::temp_directory_path();
	const result r = run({"1", "2"}, nobody_runs);
	fs::permissions(dir, fs::perms::all);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "prep_db_bin: " + fs::canonical(dir).string() + ": Permission denied\n");
	EXPECT_FOLDER(files(), at_start);
}

// Short of memory, both programs fail as for any other trouble, one line
// and status 2 with the folder as it was, or complete; never abort.
TEST_F(Tool, LittleMemory)
{
	if (windows)
		GTEST_SKIP() << "wine needs more address space than the limits tried";
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
#else
	const bytes before = image_with_content(16 << 20);
	std::map<std::string, int> outcomes;
	// From where the program can start at all up to where a run completes.
	for (rlim_t kib = 2048; kib <= 8192; kib += 512) {
		SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
		process_setup small;
		small.address_space_limit = kib << 10;
		if (run({"--version"}, small).status != 0) {
			outcomes["cannot start"]++;
			continue;
		}
		clear();
		put(image_name, before);
		put(copy_1_2, "old copy");
		snapshot at_start = files();
		result r = run({"1", "2"}, small);
		if (r.status == 0) {
			outcomes["completed"]++;
			EXPECT_TRUE(get(image_name) == prepared(before));
			EXPECT_TRUE(get(copy_1_2) == get(image_name));
		} else {
			outcomes[r.status == 2 ? r.err.substr(0, r.err.size() - 1)
					       : "status " + std::to_string(r.status)]++;
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.err.rfind("prep_db_bin: ", 0), 0u) << r.err;
			EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
			EXPECT_FOLDER(files(), at_start);
		}
		r = verify({copy_1_2}, small);
		EXPECT_TRUE(r.status == 0 || r.status == 1 ||
			    (r.status == 2 && r.err.find('\n') == r.err.size() - 1))
			<< r.status << ": " << r.err;
	}
	std::printf("note: address-space limits of 2 to 8 MiB:");
	for (const auto &[what, n] : outcomes)
		std::printf(" %s %d;", what.c_str(), n);
	std::printf("\n");
#endif
}

// Short of memory, verify_db_bin's verdict on an image long enough for
// every checksum thread is the same on one processor as on several: a
// thread that finds no memory for its buffer leaves its slices to the
// others, down to the calling thread alone.
TEST_F(Tool, LittleMemoryGivesOneVerdictWhateverTheProcessors)
{
	if (windows)
		GTEST_SKIP() << "wine needs more address space than the limits tried";
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
#else
	put(image_name, prepared(image_with_content(max_checksum_threads * min_checksum_slice)));
	std::map<std::string, int> outcomes;
	process_setup one, several;
	one.processors = 1;
	several.processors = max_checksum_threads;
	for (rlim_t kib = 2048; kib <= 8192; kib += 256) {
		SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
		one.address_space_limit = several.address_space_limit = kib << 10;
		if (run({"--version"}, one).status != 0) {
			outcomes["cannot start"]++;
			continue;
		}
		const result alone = verify({}, one), not_alone = verify({}, several);
		EXPECT_EQ(alone.status, not_alone.status);
		EXPECT_EQ(alone.out, not_alone.out);
		EXPECT_EQ(alone.err, not_alone.err);
		outcomes[alone.status == 0 ? "prepared" : alone.err.substr(0, alone.err.size() - 1)]++;
	}
	std::printf("note: address-space limits of 2 to 8 MiB, on one processor and on up to %u:",
		    max_checksum_threads);
	for (const auto &[what, n] : outcomes)
		std::printf(" %s %d;", what.c_str(), n);
	std::printf("\n");
#endif
}

// A broken pipe ends neither program: a line that cannot be written is a
// failure like any other, with status 2, and a failure whose line cannot
// be written is still undone.
TEST_F(Tool, BrokenPipes)
{
	const bytes before = image(4096, 1, 2);
	const std::string broken = "standard output: Broken pipe\n";
	// clang-format off
	const struct {
		const char *what;
		bool verify;
		std::vector<std::string> args;
		bool copy_is_a_folder;
		int fd;
		int status;
		std::string err;
		bool prepared;
	} cases[] = {
		{"completed run, stdout", false, {"1", "2"}, false, 1, 2, "prep_db_bin: " + broken, true},
		{"completed run, stderr", false, {"1", "2"}, false, 2, 0, "", true},
		{"mismatch, stdout", false, {"1", "3"}, false, 1, 2,
		 "prep_db_bin: " + broken, false},
		{"late failure, stderr", false, {"1", "2"}, true, 2, 2, "", false},
		{"prepared image, stdout", true, {}, false, 1, 2, "verify_db_bin: " + broken, false},
		{"missing file, stderr", true, {"missing.bin"}, false, 2, 2, "", false},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear();
		put(image_name, c.verify ? prepared(before) : before);
		if (c.copy_is_a_folder)
			fs::create_directory(dir / copy_1_2);
		const snapshot at_start = files();
		process_setup setup;
		setup.broken_pipe_fd = c.fd;
		result r = c.verify ? verify(c.args, setup) : run(c.args, setup);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(c.fd == 2 ? "" : r.err, lines(c.err));
		if (c.prepared)
			expect_prepared(before, get(image_name), get(copy_1_2));
		else
			EXPECT_FOLDER(files(), at_start);
	}
}

// A modification time before 1970, with a fraction of a second, is put
// back exactly when a late failure undoes the run.
TEST_F(Tool, TimesBefore1970AreRestored)
{
	if (windows)
		GTEST_SKIP() << "POSIX times";
	const bytes before = image(4096, 1, 2);
	for (const timespec t :
	     {timespec{-2, 500000000}, timespec{-86400 * 365, 1}, timespec{1, 999999999}}) {
		SCOPED_TRACE(std::to_string(t.tv_sec) + " s " + std::to_string(t.tv_nsec) + " ns");
		clear();
		put(image_name, before);
		fs::create_directory(dir / copy_1_2); // the rename fails, after the image was written
		const timespec times[2] = {t, t};
		ASSERT_EQ(utimensat(AT_FDCWD, (dir / image_name).c_str(), times, 0), 0);
		result r = run({"1", "2"});
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, "prep_db_bin: " + copy_1_2 + ": Is a directory\n");
		struct stat st {};
		ASSERT_EQ(stat((dir / image_name).c_str(), &st), 0);
		EXPECT_EQ(st.st_mtim.tv_sec, t.tv_sec);
		EXPECT_EQ(st.st_mtim.tv_nsec, t.tv_nsec);
		EXPECT_TRUE(get(image_name) == before);
	}
}

} // namespace
