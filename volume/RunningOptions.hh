#pragma once
// The options of the volumes that runs hold now.  A script reaches a volume's options as
// TrackingOptions fields, not through the volume: the binding looks them up here to refuse
// their edits while the volume runs, and their reads from other threads (the run writes
// its phases' values into them).
#include "volume/TrackingOptions.hh"

#include <mutex>

class Volume;

// Listed by the hold of the run (Volume::Hold), for its length.
void list_running_options(const Volume &volume);
void unlist_running_options(const Volume &volume);
// The running volume whose options these are; null when none runs with them.
const Volume *volume_running_with(const TrackingOptions *options);
// Held by an access to options from outside a run, from its check to its end: no run
// starts meanwhile (listing waits for it).  Brief: nothing else is done under it.
std::unique_lock<std::mutex> running_options_guard();
