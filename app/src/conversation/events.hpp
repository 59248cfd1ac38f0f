#pragma once

// The events of the conversation task's input channel. The records are
// declared beneath the Discord side that sends them; see
// "discord/conversation_events.hpp".

#include "discord/conversation_events.hpp"
