// The video source interface lives with the RTP sender that uses it.
#pragma once

#include "kqcore/libs/rtp/VideoSource.h"
