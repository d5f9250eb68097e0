// The copy under its temporary name, from its creation to its rename or
// its removal.
#include "temp_copy.h"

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
	remove_on_interrupt(name_);
	std::string error = ops_.create(name_, mode, f_);
	made_ = error.empty();
	if (!made_) {
		remove_on_interrupt(nullptr);
		return error;
	}
	// The content goes out in large pieces; a buffer would only copy it
	// again.
	std::setvbuf(f_.get(), nullptr, _IONBF, 0);
	return "";
}

std::string temp_copy::clone_of(std::FILE *from)
{
	return ops_.clone(f_.get(), from);
}

std::string temp_copy::close()
{
	clear_error();
	return ops_.close(f_.release()) == 0 ? "" : last_error();
}

// The rename and the end of the copy's registration are one step.
bool temp_copy::commit(const char *to, const std::function<bool()> &steps, std::string &error)
{
	if (!hold_)
		hold_.emplace();
	error.clear();
	if (!steps())
		return false;
	error = ops_.rename(name_, to);
	if (!error.empty())
		return false;
	made_ = false;
	remove_on_interrupt(nullptr);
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
		remove_on_interrupt(nullptr);
		throw;
	}
	remove_on_interrupt(nullptr);
	return error;
}
