/*
 * Holds the fixed table behind the error pages: each entry joins a key and status to an accent,
 * German and English texts and an inline SVG. Some drawings are shared, so editing one changes
 * several pages: the padlock serves both 403 cases, the hourglass 429 and 504, the plugs 502 and
 * 503. Their var() colours and animation names resolve only inside the page that Render builds,
 * because its style block defines them. The texts are plain text that Render escapes, while the
 * SVG goes into the page unchanged and must be valid markup as it stands.
 */
#include <string_view>
#include <vector>

#include "internal/core/errorpages/errorpages.hpp"

namespace vyr::core::errorpages {
namespace {

// Illustrations use only the page's colour variables so they follow light and dark mode; the
// moving part is class "a" and carries its own animation, pivoting in view-box units.

constexpr std::string_view kCompass =
    R"svg(<svg viewBox="0 0 120 120" aria-hidden="true">)svg"
    R"svg(<circle cx="60" cy="60" r="47" fill="var(--card)" stroke="var(--accent)" stroke-width="7"/>)svg"
    R"svg(<path d="M60 18v9M60 93v9M18 60h9M93 60h9" stroke="var(--muted)" stroke-width="4" stroke-linecap="round"/>)svg"
    R"svg(<path d="M30.3 30.3l4 4M89.7 30.3l-4 4M30.3 89.7l4-4M89.7 89.7l-4-4" stroke="var(--muted)" stroke-width="2.5" stroke-linecap="round" opacity=".6"/>)svg"
    R"svg(<g class="a" style="transform-origin:60px 60px;animation:swing 3s ease-in-out infinite">)svg"
    R"svg(<path d="M60 29l9.5 31h-19z" fill="var(--accent)"/>)svg"
    R"svg(<path d="M60 91l-9.5-31h19z" fill="var(--muted)"/></g>)svg"
    R"svg(<circle cx="60" cy="60" r="5.5" fill="var(--card)" stroke="var(--muted)" stroke-width="3"/>)svg"
    R"svg(</svg>)svg";

// The shackle is drawn first so that the body covers its open ends. The bob animation lifts it by
// 7 units, moving the ends from y=66 to y=59, still below the body's top edge at y=52, so no gap
// shows. A translation has no pivot, which is why no transform-origin is set here.
constexpr std::string_view kPadlock =
    R"svg(<svg viewBox="0 0 120 120" aria-hidden="true">)svg"
    R"svg(<path class="a" d="M40 66V40a20 20 0 0 1 40 0v26" fill="none" stroke="var(--muted)" stroke-width="9" stroke-linecap="round" style="animation:bob 2.4s ease-in-out infinite"/>)svg"
    R"svg(<rect x="24" y="52" width="72" height="56" rx="13" fill="var(--accent)"/>)svg"
    R"svg(<circle cx="60" cy="75" r="8" fill="var(--card)"/>)svg"
    R"svg(<path d="M56.5 79h7l2 14h-11z" fill="var(--card)"/>)svg"
    R"svg(</svg>)svg";

// The key turns about (60, 36), the centre of its ring and the lower end of the vertical peg, so
// it seems to hang from it. Bar, peg and pin stay outside the animated group and hold still. The
// shaft starts at y=51, which is 36 plus the ring radius of 15, and so joins the ring at any
// angle.
constexpr std::string_view kKey =
    R"svg(<svg viewBox="0 0 120 120" aria-hidden="true">)svg"
    R"svg(<path d="M42 10h36M60 10v26" stroke="var(--muted)" stroke-width="4" stroke-linecap="round"/>)svg"
    R"svg(<g class="a" style="transform-origin:60px 36px;animation:swing 2.6s ease-in-out infinite">)svg"
    R"svg(<circle cx="60" cy="36" r="15" fill="none" stroke="var(--accent)" stroke-width="9"/>)svg"
    R"svg(<path d="M60 51v55M60 85h13M60 99h10" fill="none" stroke="var(--accent)" stroke-width="9" stroke-linecap="round"/></g>)svg"
    R"svg(<circle cx="60" cy="36" r="4" fill="var(--muted)"/>)svg"
    R"svg(</svg>)svg";

// Glass, sand and end bars share one group, so they turn together about the centre. The outline is
// symmetric around y=60 (bars at 18 and 102) and looks the same upside down. With the flip
// keyframes, a 3.2s cycle rests until 1.28s, is turned over by 1.6s, rests until 2.88s and ends at
// 360 degrees, which matches the start, so the loop does not jump.
constexpr std::string_view kHourglass =
    R"svg(<svg viewBox="0 0 120 120" aria-hidden="true">)svg"
    R"svg(<g class="a" style="transform-origin:60px 60px;animation:flip 3.2s ease-in-out infinite">)svg"
    R"svg(<path d="M40 20h40c0 22-14 32-14 40s14 18 14 40H40c0-22 14-32 14-40S40 42 40 20z" fill="var(--card)" stroke="var(--accent)" stroke-width="5" stroke-linejoin="round"/>)svg"
    R"svg(<path d="M50 40h20c-3 8-8 12-10 16-2-4-7-8-10-16z" fill="var(--accent)" opacity=".55"/>)svg"
    R"svg(<path d="M60 60v16" stroke="var(--accent)" stroke-width="2" stroke-linecap="round"/>)svg"
    R"svg(<path d="M45 96c2-11 11-15 15-20 4 5 13 9 15 20z" fill="var(--accent)"/>)svg"
    R"svg(<path d="M32 18h56M32 102h56" stroke="var(--muted)" stroke-width="8" stroke-linecap="round"/>)svg"
    R"svg(</g></svg>)svg";

// Eight teeth stand on a circle of radius 34 around (60, 60), with tips about 44 from the centre.
// The path is split over several literals that join without a separator, so each piece must begin
// with a command letter or two numbers could run together. The spin is linear because easing would
// make the wheel slow down at each turn; one tooth passes every 0.75s. The hub dot lies outside
// the group.
constexpr std::string_view kGear =
    R"svg(<svg viewBox="0 0 120 120" aria-hidden="true">)svg"
    R"svg(<g class="a" style="transform-origin:60px 60px;animation:spin 6s linear infinite">)svg"
    R"svg(<path d="M52.8 26.8L54.1 16.4L65.9 16.4L67.2 26.8A34 34 0 0 1 78.4 31.4L86.7 25L95 33.3)svg"
    R"svg(L88.6 41.6A34 34 0 0 1 93.2 52.8L103.6 54.1L103.6 65.9L93.2 67.2A34 34 0 0 1 88.6 78.4)svg"
    R"svg(L95 86.7L86.7 95L78.4 88.6A34 34 0 0 1 67.2 93.2L65.9 103.6L54.1 103.6L52.8 93.2)svg"
    R"svg(A34 34 0 0 1 41.6 88.6L33.3 95L25 86.7L31.4 78.4A34 34 0 0 1 26.8 67.2L16.4 65.9)svg"
    R"svg(L16.4 54.1L26.8 52.8A34 34 0 0 1 31.4 41.6L25 33.3L33.3 25L41.6 31.4A34 34 0 0 1 52.8 26.8Z" fill="var(--accent)"/>)svg"
    R"svg(<circle cx="60" cy="60" r="21" fill="none" stroke="var(--card)" stroke-width="3" opacity=".5"/>)svg"
    R"svg(<circle cx="60" cy="60" r="12" fill="var(--card)"/></g>)svg"
    R"svg(<circle cx="60" cy="60" r="5" fill="var(--muted)"/>)svg"
    R"svg(</svg>)svg";

// The prongs on the left and the slots on the right share the heights y=51 and y=69, so they line
// up; move them together. The slots must come after the right-hand box, or it would hide them. The
// arrow pulses about its own middle, x=64 between 55 and 73, and even at scale 1.06 stays between
// the prongs and the box.
constexpr std::string_view kPlugs =
    R"svg(<svg viewBox="0 0 120 120" aria-hidden="true">)svg"
    R"svg(<path d="M2 60h6M112 60h6" stroke="var(--muted)" stroke-width="6" stroke-linecap="round"/>)svg"
    R"svg(<rect x="8" y="42" width="30" height="36" rx="8" fill="var(--muted)"/>)svg"
    R"svg(<path d="M38 51h10M38 69h10" stroke="var(--muted)" stroke-width="6" stroke-linecap="round"/>)svg"
    R"svg(<rect x="82" y="42" width="30" height="36" rx="8" fill="var(--muted)"/>)svg"
    R"svg(<path d="M88 51h8M88 69h8" stroke="var(--card)" stroke-width="5" stroke-linecap="round"/>)svg"
    R"svg(<g class="a" style="transform-origin:64px 60px;animation:pulse 1.6s ease-in-out infinite">)svg"
    R"svg(<path d="M55 60h18M66 53l7 7-7 7" fill="none" stroke="var(--accent)" stroke-width="5" stroke-linecap="round" stroke-linejoin="round"/></g>)svg"
    R"svg(</svg>)svg";

}  // namespace

// Returns the same table on every call. A status does not identify a case, since 403 occurs twice,
// so look cases up by key. The order is fixed too: the tests compare it position by position.
const std::vector<Case>& Cases() {
  // Built once, on the first call; C++ makes that initialisation thread-safe. The views point at
  // string literals, which last as long as the program. Entries are filled by position, German
  // pair before English, and swapped texts would still compile. An accent must have the form
  // "#RRGGBB", because Render refuses others and Defaults then panics.
  static const std::vector<Case> cases = {
      {"not_found", 404, "#4f7cff", "Unter diesem Namen gibt es hier nichts",
       "Die Adresse ist diesem Server nicht bekannt. Vielleicht ein Tippfehler — oder der "
       "Dienst ist umgezogen.",
       "Nothing here under this name",
       "This address is not known to this server. Perhaps a typo, or the service has moved.", kCompass},
      {"forbidden_internal", 403, "#e0913a", "Für dich nicht freigegeben",
       "Du bist im internen Netz, aber dieser Bereich ist für dich nicht freigegeben. Wenn du "
       "Zugang brauchst, wende dich an die IT.",
       "Not open to you",
       "You are on the internal network, but this area is not open to you. If you need "
       "access, please contact IT.",
       kPadlock},
      {"forbidden_external", 403, "#e0913a", "Nur aus dem internen Netz erreichbar",
       "Dieser Dienst ist von außen nicht zugänglich. Verbinde dich mit dem internen Netz oder "
       "dem VPN und versuche es noch einmal.",
       "Only reachable from the internal network",
       "This service is not accessible from outside. Connect to the internal network or VPN "
       "and try again.",
       kPadlock},
      {"unauthorized", 401, "#7c5cff", "Anmeldung erforderlich",
       "Für diesen Bereich brauchst du Zugangsdaten. Lade die Seite neu, um dich anzumelden.", "Sign-in required",
       "This area requires credentials. Reload the page to sign in.", kKey},
      {"too_many_requests", 429, "#e0913a", "Einen Moment, bitte",
       "Es kamen zu viele Anfragen in kurzer Zeit. Warte ein paar Sekunden und versuche es "
       "dann noch einmal.",
       "One moment, please", "Too many requests in a short time. Wait a few seconds and try again.", kHourglass},
      {"internal_error", 500, "#e5484d", "Da ist etwas schiefgelaufen",
       "Beim Bearbeiten der Anfrage ist ein Fehler aufgetreten. Versuche es gleich noch einmal.",
       "Something went wrong", "An error occurred while processing the request. Please try again shortly.", kGear},
      {"bad_gateway", 502, "#e5484d", "Der Dienst antwortet nicht richtig",
       "Der Dienst hinter dieser Adresse hat eine ungültige Antwort geschickt. Wir sehen uns "
       "das an.",
       "The service is not responding properly",
       "The service behind this address sent an invalid response. We are looking into it.", kPlugs},
      {"unavailable", 503, "#e5484d", "Gerade nicht erreichbar",
       "Der Dienst ist im Moment nicht erreichbar — vermutlich nur kurz. Versuche es in ein "
       "paar Minuten noch einmal.",
       "Currently unavailable",
       "The service cannot be reached right now, probably only briefly. Please try again in a "
       "few minutes.",
       kPlugs},
      {"timeout", 504, "#e0913a", "Das dauert zu lange",
       "Der Dienst hat nicht rechtzeitig geantwortet. Versuche es gleich noch einmal.", "This is taking too long",
       "The service did not respond in time. Please try again shortly.", kHourglass},
  };
  return cases;
}

}  // namespace vyr::core::errorpages
