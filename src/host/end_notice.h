#pragma once
// The sentence the host's user keeps on the home page (and gets as a desktop
// notice) when a session ended without them: who, when, for how long and
// what it left behind. Text only, so a test can hold every form to its words.
#include <chrono>
#include <string>

namespace yarvo {

enum class endedBy {
  viewer,  // the viewer's user ended it (their bye)
  peer,    // their side closed the connection without a word
  lost,    // the link broke or went silent
};

// "less than a minute", "1 minute", "4 minutes", "1 hour", "2 hours and 5 minutes".
std::string durationWords(std::chrono::seconds length);

// "vm ended the session at 20:19, after 4 minutes; 2 files received." name is
// what the viewer called itself (empty: "the other PC"), hhmm the local time
// of the end, filesIn the files received in the session.
std::string endSentence(endedBy how, const std::string& name, const std::string& hhmm, std::chrono::seconds length,
                        int filesIn);

}  // namespace yarvo
