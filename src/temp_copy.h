// The copy of a run, written under a temporary name and put in place by a
// rename, as a lock file is: created afresh and registered for removal by
// an interruption in one step, committed to its name in one step, and
// removed on every other path. The platform supplies the primitives
// (platform.h): exclusive creation, the one name that an interruption
// removes, and the hold of interruptions.
#ifndef TEMP_COPY_H
#define TEMP_COPY_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "file_ops.h"

class temp_copy {
public:
	// Nothing is made yet. name must outlive the object.
	temp_copy(const file_ops &ops, const char *name) : ops_(ops), name_(name) {}
	// Discards the copy unless it was committed, then ends the hold.
	~temp_copy();
	temp_copy(const temp_copy &) = delete;
	temp_copy &operator=(const temp_copy &) = delete;

	const char *name() const { return name_; }

	// Creates the copy afresh, empty, with the permission bits mode, its
	// stream unbuffered. Whatever stood at the name is a leftover of an
	// interrupted run, or planted: the name is removed (not what it points
	// to).
	std::string create(unsigned mode);

	// The ways to fill the copy, once created: written through file(),
	// made by clone_of to share the blocks of from, or by copy_of, the
	// kernel's copy of the bytes [0, end) of from, made beside the
	// checksum threads that carry crc over [offset, end) of it (as
	// copy_and_checksum: copied is how far the kernel went), so that only
	// what differs, and what the kernel did not copy, needs writing.
	std::FILE *file() const { return f_.get(); }
	std::string clone_of(std::FILE *from);
	read_result copy_of(std::FILE *from, std::uint64_t offset, std::uint64_t end, std::uint16_t &crc,
			    std::string &error, std::uint64_t &copied, std::string &copy_error);

	// Closes the complete copy.
	std::string close();

	// Puts the copy in place under the name to. From here to the end of
	// the copy's life interruptions are held back: over steps, which must
	// be done with the rename or not at all, the rename, and whatever the
	// caller does after it (the undo of a failure above all). False when
	// steps gives false; else error is why the copy could not be put in
	// place, if it could not, and failed the name that failed. With sync
	// the rename is written through where the platform does that
	// (replace_file).
	//
	// Where an earlier copy, a regular file, stands at to, and the platform
	// can, the two are exchanged in one step and the earlier copy, now at
	// the temporary name, is removed: cheaper than a rename over it, which
	// on ext4 frees the earlier copy and also starts writing the new one
	// out (ext4's guard for files replaced by rename without a flush, which
	// --sync makes itself). Should the removal fail (failed is then the
	// temporary name), the two are exchanged back; undo is why that failed,
	// if it did, and the earlier copy is then left at the temporary name.
	bool commit(const char *to, bool sync, const std::function<bool()> &steps, std::string &error,
		    const char *&failed, std::string &undo);

	// Removes the copy, unless it was committed; why it could not be.
	std::string discard();

private:
	const file_ops &ops_;
	const char *name_;
	file_ptr f_;
	bool made_ = false;
	std::optional<interrupt_hold> hold_;
};

#endif
