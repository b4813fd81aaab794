// The cloud bot's sync state as the shell feeds it: whether the application is in the foreground, and
// the wake flag that a sync loop waits on so that coming to the foreground syncs at once.
#pragma once

namespace bot_sync {

// Records the foreground state; when it becomes true the sync loop is woken.
void set_foreground(bool foreground);
bool is_foreground();

// Raises the wake flag and wakes every waiter.
void wake();

// Takes (clears) the wake flag; true when it was raised.
bool take_wake();

}  // namespace bot_sync
