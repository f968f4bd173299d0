// Everything a plugin uses of the engine host layer.
#pragma once

#include "platform/engine/application.h"
#include "platform/engine/channels.h"
#include "platform/engine/codec.h"
#include "platform/engine/engine.h"
#include "platform/engine/main_loop.h"
#include "platform/engine/messenger.h"
#include "platform/engine/method_call.h"
#include "platform/engine/plugin.h"
#include "platform/engine/value.h"
#include "platform/engine/view.h"
