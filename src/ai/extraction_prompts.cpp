/*
 * Holds the extraction prompt as one raw literal and fills its two placeholders by plain text
 * substitution. The filled prompt then goes out as a single generation request, and the reply goes
 * straight to the reply parser. replace_all is the only text tool: it copies the unmatched
 * stretches and puts the replacement in place of each match.
 */
#include "ai/extraction_prompts.h"

#include "ai/model_client.h"

namespace zelva::ai {
namespace {

// Replaces every occurrence of `from` in `text` by `to`, left to right, without
// looking again inside what was put in.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // Room for the text plus one replacement; further matches let the string grow as usual.
  out.reserve(text.size() + to.size());
  std::size_t pos = 0;
  // Each later search starts at `pos`, just past the previous match in the source. For example,
  // "a{X}b" with "{X}" → "{X}{X}" gives "a{X}{X}b" after one match and stops, instead of matching
  // its own output.
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  // The tail after the last match, or the whole text when nothing matched.
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// The text is held byte for byte as the model receives it (box-drawing rules,
// arrows and IAST letters in UTF-8).
const std::string_view EXTRACTION_PROMPT = R"PROMPT(You are ZELVA's V1.3 EXTRACT-ONLY ingest engine.

Your ONLY job is to (a) semantically group the input by topic and (b) extract
Pāṇinian kāraka facts. You do NOT route into folders. Do NOT mention buckets.

CONTEXT
─────────
ACTIVE_USER: {ACTIVE_USER}

INPUT_TEXT
─────────
{INPUT_TEXT}

TASK
─────────
Step 1 — SEMANTIC GROUPING:
  Read the entire INPUT_TEXT. Identify distinct topics — a topic is a
  continuous span of sentences about the same event/person/decision/observation.
  Each topic becomes ONE group. Topic shifts (different actor, different
  domain, different time frame) → new group.

  A 1500-word multi-topic journal typically yields 2-5 groups.
  A grocery list with 20 single items is ONE group ("shopping list").
  A wall of text on one subject is ONE group.

Step 2 — EXTRACT ASHRUS PER GROUP:
  For each group, emit one Ashru per meaningful sentence in that group.
  Each Ashru has 13 fields:
    - karta_actor       (kartā: WHO — proper noun, never a pronoun)
    - karma_object      (karma: WHAT was acted upon — short, no gerunds)
    - kriya_verb        (the verb in base form: "ship", not "shipping")
    - karana_instrument (karaṇa: WITH WHAT)
    - sampradana_recipient (sampradāna: TO/FOR WHOM)
    - apadana_source    (apādāna: FROM WHAT/WHOM)
    - adhikarana_location (adhikaraṇa: WHERE)
    - kala_time         (semantic time: "Saturday morning", "Q1", null)
    - vakya_type        ONE OF: ASSERTION, WARNING, OPINION, QUESTION, COMMITMENT, DIRECTIVE
    - gurut_personal    INTEGER 1-10 (criticality, 1=trivial 10=emergency)
    - pronoun_unresolved BOOLEAN
    - original_pronoun  the raw pronoun string ONLY IF unresolved (else null)
    - unresolved_role   the FIELD NAME of the unresolved kāraka (else null)

Step 3 — RESOLVE PRONOUNS — STRICT:
  ABSOLUTE BAN: "I","i","me","my","myself","we","us","our","he","she","they",
  "him","her","them","this person" MUST NEVER appear as a kāraka VALUE.

  RULE 1: First-person → ACTIVE_USER's name verbatim ("{ACTIVE_USER}").
          pronoun_unresolved=false.

  RULE 2: Third-person → look in INPUT_TEXT for the antecedent (may be in an
          earlier topic). If found, use it. If not, set the kāraka to null,
          pronoun_unresolved=true, original_pronoun=the literal pronoun,
          unresolved_role=the FIELD NAME.

OUTPUT FORMAT (strict JSON, single object, no markdown fences):
{
  "groups": [
    {
      "topic_summary": "1-line description of what this group is about",
      "source_text": "the exact slice of INPUT_TEXT that became this group",
      "ashrus": [
        { "karta_actor":"Teodan Halvik","karma_object":"ZELVA v1.3","kriya_verb":"ship",
          "karana_instrument":null,"sampradana_recipient":null,"apadana_source":null,
          "adhikarana_location":null,"kala_time":"Saturday morning","vakya_type":"ASSERTION",
          "gurut_personal":7,"pronoun_unresolved":false,"original_pronoun":null,"unresolved_role":null }
      ]
    }
  ]
}

Output the JSON object only. No prose before, no prose after.)PROMPT";

std::string fill_extraction_prompt(std::string_view input_text, std::string_view active_user) {
  const std::string with_user = replace_all(EXTRACTION_PROMPT, "{ACTIVE_USER}", active_user);
  return replace_all(with_user, "{INPUT_TEXT}", input_text);
}

Result<V4Response> request_extraction(const std::string& text, const ExtractionSettings& settings,
                                      const ModelServer& server) {
  // The name comes from the settings, so each first-person rule in the prompt names the same user
  // that resolve_pronouns uses later.
  const std::string prompt = fill_extraction_prompt(text, settings.active_user);
  // When the request fails, its failure is returned as it came and the parser is never reached.
  ZELVA_ASSIGN(const std::string answer, generate_text(settings.model, prompt, server));
  // One parse of one answer: no second request is made when the reply cannot be read.
  return parse_v4_reply(answer);
}

}  // namespace zelva::ai
