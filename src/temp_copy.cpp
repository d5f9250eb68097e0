// The copy under its temporary name, from its creation to its rename or
// its removal.
#include "temp_copy.h"

#include <cstring>

namespace {

// The name that an interruption removes, where the platform's handler
// finds it: apart from any run, as on Windows the handler runs on a thread
// of its own, which may read it until the process ends. One, as a run makes
// one temporary copy.
char registered[256];

// From here on an interruption removes name, if it fits; none, for nullptr.
void register_for_removal(const char *name)
{
	remove_on_interrupt(nullptr);
	if (name != nullptr && std::strlen(name) < sizeof registered) {
		std::strcpy(registered, name);
		remove_on_interrupt(registered);
	}
}

} // namespace

temp_copy::~temp_copy()
{
	try {
		discard();
	} catch (...) { // NOLINT(bugprone-empty-catch): nothing is left to report to
	}
}

// Registered for removal and created in one step, under a hold, so that no
// interruption finds the copy made and not registered.
std::string temp_copy::create(unsigned mode)
{
	if (std::string error = ops_.remove(name_); !error.empty())
		return error;
	const interrupt_hold hold;
	register_for_removal(name_);
	bool made = false;
	std::string error = ops_.create(name_, mode, f_, made);
	// A file made without its stream is removed as on any other failure,
	// by discard.
	made_ = made;
	if (!made_)
		register_for_removal(nullptr);
	if (!error.empty())
		return error;
	// The content goes out in large pieces; a buffer would only copy it
	// again.
	std::setvbuf(f_.get(), nullptr, _IONBF, 0);
	return "";
}

std::string temp_copy::clone_of(std::FILE *from)
{
	return ops_.clone(f_.get(), from);
}

read_result temp_copy::copy_of(std::FILE *from, std::uint64_t offset, std::uint64_t end, std::uint16_t &crc,
			       std::string &error, std::uint64_t &copied, std::string &copy_error)
{
	return ops_.kernel_copy(f_.get(), from, offset, end, crc, error, copied, copy_error);
}

std::string temp_copy::close()
{
	clear_error();
	return ops_.close(f_.release()) == 0 ? "" : last_error();
}

// The rename and the end of the copy's registration are one step.
bool temp_copy::commit(const char *to, bool sync, const std::function<bool()> &steps, std::string &error,
		       const char *&failed, std::string &undo)
{
	if (!hold_)
		hold_.emplace();
	error.clear();
	undo.clear();
	failed = to;
	if (!steps())
		return false;
	bool exchanged = false;
	error = ops_.exchange(name_, to, exchanged);
	if (error.empty() && !exchanged)
		error = ops_.rename(name_, to, sync);
	if (!error.empty())
		return false;
	if (exchanged) {
		error = ops_.remove(name_);
		if (!error.empty()) {
			failed = name_;
			undo = ops_.exchange(name_, to, exchanged);
			if (undo.empty() && !exchanged)
				undo = "refused";
			if (!undo.empty()) { // name_ holds the earlier copy: it stays
				made_ = false;
				register_for_removal(nullptr);
			}
			return false;
		}
	}
	made_ = false;
	register_for_removal(nullptr);
	return true;
}

std::string temp_copy::discard()
{
	if (!made_)
		return "";
	f_.reset();
	made_ = false;
	std::string error;
	try {
		error = ops_.remove(name_);
	} catch (...) {
		register_for_removal(nullptr);
		throw;
	}
	register_for_removal(nullptr);
	return error;
}
