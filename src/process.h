// What the programs ask of their process, beyond files: standard streams
// that are open, and interruptions (Ctrl-C, kill, a closed terminal) that
// leave no temporary file behind. Defined per platform, beside the file
// access.
#ifndef PROCESS_H
#define PROCESS_H

// Opens on the null device any of the standard streams that the program was
// started without, so that no file it opens later takes their place and
// receives its messages.
void open_standard_streams();

// From here on an interruption removes the file named by remove_on_interrupt,
// if any, and then ends the process as the interruption would have. Also
// lets a write past a file-size limit fail instead of ending the process.
void catch_interrupts();

// The one file that an interruption removes; nullptr for none. The name is
// copied.
void remove_on_interrupt(const char *name);

// Between these two, interruptions are held back; release_interrupts lets a
// held one take effect.
void hold_interrupts();
void release_interrupts();

// How many processors the process may run on (its CPU affinity where the
// platform has one); at least 1.
unsigned processor_count();

#endif
