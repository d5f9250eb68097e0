// The copy of a run, written under a temporary name and put in place by a
// rename, as a lock file is: created afresh and registered for removal by
// an interruption in one step, committed to its name in one step, and
// removed on every other path. The platform supplies the primitives
// (platform.h): exclusive creation, the one name that an interruption
// removes, and the hold of interruptions.
#ifndef TEMP_COPY_H
#define TEMP_COPY_H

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

	// The ways to fill the copy, once created: written through file(), or
	// made by clone_of to share the blocks of from, so that only what
	// differs needs writing.
	std::FILE *file() const { return f_.get(); }
	std::string clone_of(std::FILE *from);

	// Closes the complete copy.
	std::string close();

	// Puts the copy in place under the name to. From here to the end of
	// the copy's life interruptions are held back: over steps, which must
	// be done with the rename or not at all, the rename, and whatever the
	// caller does after it (the undo of a failure above all). False when
	// steps gives false; else error is why the rename failed, if it did.
	// With sync the rename is written through where the platform does that
	// (replace_file).
	bool commit(const char *to, bool sync, const std::function<bool()> &steps, std::string &error);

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
