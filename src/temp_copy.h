// The copy of a run, written under a temporary name and put in place by a
// rename, as a lock file is: created afresh and registered for removal by
// an interruption in one step (create), written through file(), put in
// place in one step (commit), and removed on every other path (remove, or
// the destructor). The platform supplies the primitives (platform.h):
// exclusive creation, the one name that an interruption removes, and the
// hold of interruptions, which the caller takes around its last steps.
#ifndef TEMP_COPY_H
#define TEMP_COPY_H

#include <cstdio>
#include <string>

#include "file_ops.h"

class temp_copy {
public:
	// Nothing is made yet. name must outlive the object.
	temp_copy(const file_ops &ops, const char *name) : ops_(ops), name_(name) {}
	// Removes the copy unless it was committed, unchecked: a failure that
	// the run reports goes through remove.
	~temp_copy();
	temp_copy(const temp_copy &) = delete;
	temp_copy &operator=(const temp_copy &) = delete;

	const char *name() const { return name_; }
	std::FILE *file() const { return f_.get(); }

	// Creates the copy afresh, empty, with the permission bits mode, its
	// stream unbuffered. Whatever stood at the name is a leftover of an
	// interrupted run, or planted: the name is removed (not what it points
	// to). Where the folder refuses the copy, the failure names the folder,
	// which the user can mend, not the temporary name, which they never
	// made.
	failure create(unsigned mode);

	// Closes the complete copy's stream.
	failure close();

	// Puts the closed copy in place under the name to; with sync the rename
	// is written through where the platform does that (replace_file).
	//
	// Where an earlier copy, a regular file, stands at to, and the platform
	// can, the two are exchanged in one step and the earlier copy, now at
	// the temporary name, is removed: cheaper than a rename over it, which
	// on ext4 also starts writing the new copy out (docs/performance.md).
	// Should that removal fail, the two are exchanged back; should that fail
	// too, the earlier copy stays at the temporary name, and the failure's
	// undo says so.
	failure commit(const char *to, bool sync);

	// Removes the copy, unless it was committed; why it could not be.
	std::string remove();

private:
	// The copy is no longer this object's to remove: committed, removed,
	// or the earlier copy left for the user.
	void forget();

	const file_ops &ops_;
	const char *name_;
	file_ptr f_;
	bool made_ = false;
};

#endif
