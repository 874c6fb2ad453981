// Handing a result into a channel that several tasks share, from a task of a taskGroup: waits
// for room only while the task's context lives, so joining the group never hangs on a full queue.
#pragma once

#include <chrono>
#include <utility>

#include "base/channel.h"
#include "base/context.h"

namespace velkor {

template <class T>
bool sendFromTask(Channel<T>& ch, T value, const Context& ctx) {
    while (!ch.trySend(value)) {
        if (!ctx.sleepFor(std::chrono::milliseconds(50))) return false;
    }
    return true;
}

}  // namespace velkor
