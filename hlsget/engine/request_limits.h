// How far a task's request may reach and how long it may take.
//
// A stream whose entry playlist came from a public address may not reach the user's own machine
// or networks (loopback, private and shared ranges, link-local, unspecified) with any later
// request: its variant and rendition playlists, keys, initialisation sections and segments, and
// every redirect of them. The entry's own request may not be redirected from a public address
// into them either. A stream whose entry is on this machine or the local networks is not
// limited. Small bodies have total deadlines besides the idle time-out: keys and playlists.
//
// Threads: plain values.
#pragma once

namespace hlsget {

enum class AddressReach {
  any,
  publicOnceReached,  // the entry's request: no redirect from a public address into the networks
  publicOnly,         // the later requests of a stream whose entry came from a public address
};

struct RequestLimits {
  AddressReach reach = AddressReach::any;
  double deadlineSeconds = 0;  // from the request to the end of the body; 0: none
};

}  // namespace hlsget
