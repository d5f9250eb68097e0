// The calls that differ between platforms, declared once and defined in
// platform_posix.cpp and platform_windows.cpp: opening without blocking,
// exclusive creation, locks, the state of an open file, error texts,
// positional reads, 64-bit seeks, replacing a file by rename or by an
// exchange, clones, flushes to the disk; and
// what the programs ask of their process beyond files: standard streams
// that are open, lines that a console shows as they are, and interruptions
// that leave no temporary file behind.
// The code above this header never sees an #ifdef. Calls that can fail
// give "" on success, else why not.
#ifndef PLATFORM_H
#define PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct file_closer {
	void operator()(std::FILE *f) const { std::fclose(f); }
};
// A stream that is closed, unchecked, when it goes out of scope; a close
// whose failure matters is made explicitly.
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

enum class open_mode { read, update };

// What a run needs to know of a file to see whether it changed or was
// replaced, and to put it back: which file it is (its device, and its
// number there: the inode, or Windows's file id, which on ReFS takes 128
// bits), its size, its modification time and change time in the platform's
// own units (only compared, and the modification time restored, never
// shown), and its permission bits as a new file of the same kind should
// have them. The change time is the system's own: any write, any change of
// the file's times, names or links sets it to the present, and no program
// can set it back.
struct file_stat {
	std::uint64_t device = 0, inode = 0, inode_high = 0;
	std::uint64_t size = 0;
	std::int64_t mtime = 0, ctime = 0;
	unsigned mode = 0;
};

// A device or file number that the system does not tell (Windows, of a
// standard stream that wine made of a POSIX parent's descriptor:
// stream_file), which is taken for any: such a stream is taken for every
// file of its number, and one whose number is unknown too for every file.
inline constexpr std::uint64_t unknown_id = ~std::uint64_t{0};

inline bool same_id(std::uint64_t a, std::uint64_t b)
{
	return a == b || a == unknown_id || b == unknown_id;
}

inline bool same_file(const file_stat &a, const file_stat &b)
{
	return same_id(a.device, b.device) && same_id(a.inode, b.inode) &&
	       same_id(a.inode_high, b.inode_high);
}

// Whether the file whose state is now is still as it was at then: the same
// file, size, modification time and change time. A program that wrote to
// it, cut it, replaced it or set its time back changes one of them (unless
// it wrote through a mapping whose page was dirty already, or within one
// tick of a clock that the system keeps coarse).
inline bool unchanged_since(const file_stat &then, const file_stat &now)
{
	return same_file(then, now) && then.size == now.size && then.mtime == now.mtime &&
	       then.ctime == now.ctime;
}

inline constexpr char not_regular[] = "not a regular file";

// Forgets the last error, before a call whose failure is to be reported.
void clear_error();

// Why the last failed C library call failed, in the system's own words: on
// Windows the message for the underlying system error, elsewhere the text
// of errno.
std::string last_error();

// Opens an existing file for reading, or reading and writing, without
// waiting for a writer should it be a FIFO, and without its becoming the
// process's terminal should it be one.
std::string open_file(const char *name, open_mode how, file_ptr &f);

// Creates the file name for writing, only if nothing at all stands there:
// never through a link, never over an existing file. It gets the
// permission bits mode as far as the umask lets it, as a copy made by cp
// would (on Windows it is always writable: see platform_windows.cpp).
// made says whether the file was made: also when no stream could be had on
// it, and the file is then left at the name, for the caller to remove as it
// removes the file on any other failure (and to say so, should that fail).
std::string create_file(const char *name, unsigned mode, file_ptr &f, bool &made);

// Whether the last call, a create_file or remove_file of name that failed,
// failed because the folder may not be written (its permissions, a
// read-only file system), not for anything of the file's: refused, and
// nothing stands at the name.
bool creation_refused_by_folder(const char *name);

// Removes the name (a link itself, not what it points to), unless it is a
// directory; "" also when there was nothing there.
std::string remove_file(const char *name);

// A second stream on the open file f, for reading and writing: closing it
// leaves f open, and f's lock held.
std::string duplicate_file(std::FILE *f, file_ptr &copy);

// Takes a lock on the whole of f, exclusive or shared, held until f is
// closed (and any duplicate of it). With wait false it does not wait: busy
// then says whether another program holds a lock in the way. "" also where
// the file system has no locks: the run goes on.
std::string lock_file(std::FILE *f, bool exclusive, bool wait, bool &busy);

// The state of the open file f, which must be a regular file (else the
// reason is not_regular).
std::string stat_file(std::FILE *f, file_stat &st);

// The state of the file at name, through links, as open_file would open it.
std::string stat_name(const char *name, file_stat &st);

// Cuts the open file f back to st.size and gives it back st.mtime, after
// its changes have been flushed.
std::string restore_file(std::FILE *f, const file_stat &st);

// Reads up to n bytes of f at offset into buf, without using or moving the stream's buffer;
// got is how many were read, 0 at the end of the file. "" on success, else why not.
std::string read_at(std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n, std::size_t &got);

// Moves f to offset from the start; 0 on success, as fseek.
int seek_to(std::FILE *f, std::uint64_t offset);

// Renames from to to, replacing any file there. With sync the rename is
// written through to the disk where the platform does that for a rename
// (Windows); elsewhere sync_folder does it.
std::string replace_file(const char *from, const char *to, bool sync);

// Swaps the files at the names from and to in one step, where the platform
// and the file system can (Linux's renameat2 with RENAME_EXCHANGE), and to
// is a regular file: exchanged is then true. false, with "", where they
// cannot, or to is missing or something else: the caller then renames.
std::string exchange_files(const char *from, const char *to, bool &exchanged);

// Writes what f holds to the disk itself, past every cache that a power cut
// would empty, and waits for it: f's bytes and its length.
std::string sync_file(std::FILE *f);

// The same for the names in the folder name: a rename made there survives a
// power cut once this is done.
std::string sync_folder(const char *name);

// Makes to, a file open for writing, share all the blocks of from, so that
// it holds the same bytes, whatever it held before, without their being
// copied. Most file systems and platforms cannot: the reason is then why
// not, and to is left as it was.
std::string clone_file(std::FILE *to, std::FILE *from);

// Whether the stream f writes to a regular file, and then which (its device
// and file number in id, or unknown_id for either): false for a terminal, a pipe,
// a closed stream.
bool stream_file(std::FILE *f, file_stat &id);

// How many processors the process may run on (its CPU affinity where the
// platform has one); at least 1.
unsigned processor_count();

// The program's arguments in UTF-8, the form in which the programs take
// every name and write it out: argv itself where the system passes names
// so (POSIX systems pass their bytes as they are), else made anew from the
// wide command line (Windows, whose argv holds them in the ANSI code page,
// where a name that does not fit it comes out best-fitted to another name,
// or as question marks). Used as argc and argv for as long as args lives.
struct utf8_arguments {
	int argc = 0;
	char **argv = nullptr;
	std::vector<std::string> text;
	std::vector<char *> pointers;
};
void get_utf8_arguments(int argc, char *argv[], utf8_arguments &args);

// Opens on the null device any of the standard streams that the program was
// started without (where there is none, holds their descriptors by other
// means), so that no file it opens later takes their place and receives
// its messages; and makes a write to a pipe that nobody reads
// fail (EPIPE) instead of ending the process, so that it is reported as
// any failed output is.
void open_standard_streams();

// From here on an interruption removes the file named by remove_on_interrupt,
// if any, and then ends the process as the interruption would have. Also
// lets a write past a file-size limit fail instead of ending the process.
// An interruption that the program was started to ignore stays ignored.
void catch_interrupts();

// The one file that an interruption removes; nullptr for none. The name is
// not copied: it must stay as it is until it is replaced.
void remove_on_interrupt(const char *name);

// Between these two, interruptions are held back; release_interrupts lets
// a held one take effect, and leaves held back what hold_interrupts found
// held back already (it gives that state to release_interrupts).
unsigned hold_interrupts();
void release_interrupts(unsigned held_before);

// Interruptions held back for as long as it lives.
struct interrupt_hold {
	unsigned held_before = hold_interrupts();
	interrupt_hold() = default;
	~interrupt_hold() { release_interrupts(held_before); }
	interrupt_hold(const interrupt_hold &) = delete;
	interrupt_hold &operator=(const interrupt_hold &) = delete;
};

// Whether f writes to a terminal (on Windows a console), where a person may
// be watching the run.
bool stream_is_terminal(std::FILE *f);

// Writes text, UTF-8, to f as fputs does: non-negative on success, EOF on
// failure. Every line of the programs goes out by this call, whole. Its
// bytes as they are, except to a Windows console, which would show them as
// characters of its code page (cafÃ©): what f holds is flushed, and the
// text written as UTF-16 (WriteConsoleW), which the console shows as it is.
int put_text(const char *text, std::FILE *f);

// The programs that hold a lock on the file f, open at name, where the
// system tells: on Linux by /proc/locks (the locks that flock takes), as
// "make (pid 4242), cat (pid 4243)"; on Windows by the Restart Manager, the
// programs that have the file open, this one left out, as the line of a
// file in use names them. "" where the system names none.
std::string lock_holders(std::FILE *f, const char *name);

#endif
