/*
 * Reads a description into SdpSession, writes it back and checks it. parse consumes the text
 * strictly in order, handing each "m=" section to SdpMedia and each group to SdpGroup; write emits
 * the same model in a fixed order. The checks are separate steps that parse does not run. They
 * find sections through bundleGroup and findMedia, which throw on duplicates, so a MID leads to
 * one section.
 */
#include "kqcore/libs/rtp/SdpSession.h"

#include <cctype>
#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rtp/SdpText.h"

namespace rtp {

namespace {

// Registered in "Global" before main runs.
[[maybe_unused]] const bool paramsRegistered = (SdpSession::rawLogParam(), true);

// An unsigned decimal without sign or blanks, filling the whole text.
bool parseOriginNumber(const char* text, uint64_t& out) {
  // Turns away "-1" and "+2", and also an empty field, whose first character is the terminator.
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  const char* cursor = text;
  return plat::strToU64(out, &cursor, 10) && *cursor == '\0';
}

}  // namespace

// The static is local so that the first caller constructs it, even during static initialization.
plat::BoolParameter& SdpSession::rawLogParam() {
  static plat::BoolParameter p("_SdpRawLog", "", false, true);
  return p;
}

SdpSession::SdpSession(const char* sessionName, uint64_t sessionId, uint64_t sessionVersion)
    : userName("-"),
      originAddress("IN IP4 0.0.0.0"),
      sessionName(sessionName),
      sessionId(sessionId),
      sessionVersion(sessionVersion) {
  // write emits these in list order, and parse accepts "c=" only ahead of "t=".
  lines.emplace_back("c=IN IP4 0.0.0.0");
  lines.emplace_back("t=0 0");
  groups.emplace_back().semantics = plat::String("BUNDLE");
}

// The old content is dropped first, so after a throw the object holds what was read up to the
// fault.
void SdpSession::parse(const char* text) {
  *this = SdpSession();
  SdpLines in(text);
  // The range 0 to 0 makes any other version a plat::BadNum.
  version = plat::parseInt(in.take("v="), 10, "Bad SDP version", 0, 0);
  parseOrigin(in.take("o="));
  sessionName = in.take("s=");
  if (sessionName.empty()) throw plat::Exception("Bad SDP line s=");
  // The order of the prefixes is the order accepted. With "b=" ahead of "c=", the "c=" line stays
  // unread and the "t=" below is reported missing.
  for (const char* prefix : {"i=", "u=", "e=", "p=", "c=", "b="}) in.takeAll(prefix, lines);
  lines.push_back(plat::String::format("t=%s", in.take("t=").get()));
  in.takeAll("r=", lines);
  // "r=" lines belong to the "t=" before them, so the two are read in turn to keep that order in
  // `lines`.
  while (in.nextIs("t=")) {
    in.takeAll("t=", lines, true);
    in.takeAll("r=", lines);
  }
  in.takeAll("z=", lines);
  in.takeAll("k=", lines);
  while (in.nextIs("a=")) {
    plat::String a = in.take("a=");
    if (plat::strStartsWith(a, "group:"))
      groups.emplace_back().parse(a.get() + 6);
    else
      attributes.push_back(std::move(a));
  }
  while (in.nextIs("m=")) media.emplace_back().parse(in);
  // Whatever no step above consumed ends up here, such as a "c=" after "t=" or a blank line.
  if (in.more()) throw plat::Exception("Trailing SDP data");
}

void SdpSession::parseOrigin(const char* text) {
  std::vector<plat::String> fields = sdpFields(text, 4);
  if (fields.size() < 4 || fields[3].empty() || !parseOriginNumber(fields[1], sessionId) ||
      !parseOriginNumber(fields[2], sessionVersion))
    throw plat::Exception("Bad SDP line o=");
  userName = std::move(fields[0]);
  originAddress = std::move(fields[3]);
}

void SdpSession::write(rdr::OutStream& out) const {
  SdpTextOut text(out, true);
  text.line("v=%d", version);
  text.line("o=%s %llu %llu %s", userName.c_str(), (unsigned long long)sessionId,
            (unsigned long long)sessionVersion, originAddress.c_str());
  text.line("s=%s", sessionName.c_str());
  for (const plat::String& l : lines) text.line("%s", l.c_str());
  for (const SdpGroup& g : groups) {
    text.newLine();
    g.write(out);
  }
  for (const plat::String& a : attributes) text.line("a=%s", a.c_str());
  for (const SdpMedia& m : media) m.write(out);
}

plat::String SdpSession::toText() const {
  rdr::MemOutStream out;
  write(out);
  // The String below is built from a bare pointer and needs the terminator to find the end.
  out.terminateString();
  return plat::String(reinterpret_cast<const char*>(out.data()));
}

void SdpSession::dump(plat::LogSrc& log) const {
  if (!log.enabled(plat::LogSrc::kDebug)) return;
  if (!rawLogParam()) {
    for (const SdpMedia& m : media) m.dump(log);
    return;
  }
  // strTokStr cuts the text up in place, so it works on a local copy.
  plat::String text = toText();
  char* cursor = text.data();
  while (char* line = plat::strTokStr(&cursor, "\r\n")) log.debug("  %s", line);
}

// Looks only at sections the BUNDLE group names.
void SdpSession::validate() const {
  const SdpGroup& bundle = bundleGroup();
  for (const plat::String& mid : bundle.mids) {
    const SdpMedia* m = findMedia(mid, true);
    if (!m->isRtp()) continue;
    if (!m->hasAttribute("rtcp-mux")) throw plat::Exception("Unsupported SDP: no RTCP-mux");
    // kSendOnly is a bit that sendrecv has too; recvonly and inactive sections need no SSRC.
    if ((m->direction & SdpMedia::kSendOnly) && m->ssrcs.empty())
      throw plat::Exception("No RTP SSRC mapping");
  }
}

void SdpSession::checkPorts() const {
  for (const SdpMedia& m : media)
    if (m.port == 0 && !m.hasAttribute("bundle-only")) throw plat::Exception("Bad SDP port");
}

void SdpSession::checkAnswer(const SdpSession& offer) const {
  if (sessionId != offer.sessionId || sessionVersion != offer.sessionVersion)
    throw plat::Exception("Mismatched SDP answer");
  const SdpGroup& offered = offer.bundleGroup();
  // The answer may leave offered MIDs out of its group but may not add any.
  for (const plat::String& mid : bundleGroup().mids)
    if (!offered.contains(mid)) throw plat::Exception("Mismatched SDP answer");
  // Sections are paired by position, so the counts must agree before the loop indexes offer.media.
  if (media.size() != offer.media.size()) throw plat::Exception("Mismatched SDP answer");
  for (size_t i = 0; i < media.size(); i++) media[i].checkAnswer(offer.media[i]);
}

const SdpGroup& SdpSession::bundleGroup() const {
  const SdpGroup* found = nullptr;
  // Keeps going after a match, so that a second BUNDLE group is noticed.
  for (const SdpGroup& g : groups) {
    if (!(g.semantics == "BUNDLE")) continue;
    if (found) throw plat::Exception("Unsupported SDP: duplicate BUNDLE group");
    found = &g;
  }
  if (!found) throw plat::Exception("Unsupported SDP: no BUNDLE group");
  return *found;
}

SdpGroup& SdpSession::bundleGroup() {
  // as_const picks the const overload instead of calling this one again; casting back is valid
  // because this object is not const.
  return const_cast<SdpGroup&>(std::as_const(*this).bundleGroup());
}

const SdpMedia* SdpSession::findMedia(const char* mid, bool required) const {
  const SdpMedia* found = nullptr;
  for (const SdpMedia& m : media) {
    if (!(m.mid == mid)) continue;
    if (found) throw plat::Exception("Bad SDP: duplicate media for MID");
    found = &m;
  }
  if (!found && required) throw plat::Exception("Bad SDP: missing media for mid");
  return found;
}

SdpMedia* SdpSession::findMedia(const char* mid, bool required) {
  return const_cast<SdpMedia*>(std::as_const(*this).findMedia(mid, required));
}

bool SdpSession::hasSsrc(uint32_t ssrc) const {
  for (const SdpMedia& m : media)
    if (m.hasSsrc(ssrc)) return true;
  return false;
}

// In section order, with repeats kept.
std::vector<uint32_t> SdpSession::allSsrcs() const {
  std::vector<uint32_t> all;
  for (const SdpMedia& m : media)
    for (const SdpSsrc& s : m.ssrcs) all.push_back(s.ssrc);
  return all;
}

}  // namespace rtp
