// The copy under its temporary name, from its creation to its rename or
// its removal.
#include "temp_copy.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// The name that an interruption removes, where the platform's handler
// finds it: apart from any run, as on Windows the handler runs on a thread
// of its own, which may read it until the process ends. One, as a run makes
// one temporary copy: the one registry.
char registered[256];

// The working folder, where the copy is made, by its full name where it has
// one.
std::string working_folder()
{
	std::error_code ec;
	std::string folder = std::filesystem::current_path(ec).string();
	return ec || folder.empty() ? "." : folder;
}

// Why the copy could not be made, where the call on it failed as error
// says: asked at once, while the system still tells whose refusal it was.
failure not_made(const char *name, const std::string &error)
{
	return {creation_refused_by_folder(name) ? working_folder() : name, error};
}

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
		remove();
	} catch (...) { // NOLINT(bugprone-empty-catch): nothing is left to report to
	}
}

// Registered for removal and created in one step, under a hold, so that no
// interruption finds the copy made and not registered. A file made without
// its stream is removed as on any other failure.
failure temp_copy::create(unsigned mode)
{
	if (std::string error = ops_.remove(name_); !error.empty())
		return not_made(name_, error);
	const interrupt_hold hold;
	register_for_removal(name_);
	if (std::string error = ops_.create(name_, mode, f_, made_); !error.empty()) {
		failure failed = not_made(name_, error);
		if (!made_)
			register_for_removal(nullptr);
		return failed;
	}
	// The content goes out in large pieces; a buffer would only copy it
	// again.
	std::setvbuf(f_.get(), nullptr, _IONBF, 0);
	return {};
}

failure temp_copy::close()
{
	clear_error();
	return ops_.close(f_.release()) == 0 ? failure{} : failure{name_, last_error()};
}

failure temp_copy::commit(const char *to, bool sync)
{
	bool exchanged = false;
	std::string error = ops_.exchange(name_, to, exchanged);
	if (error.empty() && !exchanged)
		error = ops_.rename(name_, to, sync);
	if (!error.empty())
		return {to, error};
	if (exchanged) {
		if (error = ops_.remove(name_); !error.empty()) {
			failure f{name_, error};
			std::string undo = ops_.exchange(name_, to, exchanged);
			if (undo.empty() && !exchanged)
				undo = "refused";
			if (!undo.empty()) { // name_ holds the earlier copy: it stays
				forget();
				f.undo_failed(to, "could not be restored (" + undo +
							  "); the earlier copy is " + name_);
			}
			return f;
		}
	}
	forget();
	return {};
}

std::string temp_copy::remove()
{
	if (!made_)
		return "";
	f_.reset();
	std::string error;
	try {
		error = ops_.remove(name_);
	} catch (...) {
		forget();
		throw;
	}
	forget();
	return error;
}

void temp_copy::forget()
{
	made_ = false;
	register_for_removal(nullptr);
}
