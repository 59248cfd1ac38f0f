#pragma once

// Every asynchronous primitive at once.

#include "base/async_mutex.hpp"
#include "base/broadcast.hpp"
#include "base/notify.hpp"
#include "base/oneshot.hpp"
#include "base/queue.hpp"
#include "base/task.hpp"
#include "base/watch.hpp"
