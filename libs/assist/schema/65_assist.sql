-- 65_assist: owner WP-16 (assist). Only writer: orvel-assist. Cached message translations,
-- writing-style profiles, web research notes, the AI side of AI drafts and the owner's
-- verdicts on grammar fixes.

-- One finished translation per message and target language; model ends with "#content-v3"
-- for rows that may be served.
CREATE TABLE IF NOT EXISTS translation(
  message_id INTEGER NOT NULL,
  lang TEXT NOT NULL,
  pairs_json TEXT NOT NULL,
  model TEXT,
  source_lang TEXT,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(message_id, lang)
) STRICT, WITHOUT ROWID;

-- One writing guide per scope key ("global", "account:<id>", "recipient:<p>@<group>").
CREATE TABLE IF NOT EXISTS style_profile(
  id INTEGER PRIMARY KEY,
  scope TEXT NOT NULL UNIQUE,
  account_id INTEGER,
  preferred_language TEXT,
  profile_json TEXT NOT NULL,
  source_range_json TEXT,
  never_phrases_json TEXT,
  sample_count INTEGER NOT NULL DEFAULT 0,
  edited_by_user INTEGER NOT NULL DEFAULT 0,
  built_at INTEGER,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS style_profile_account ON style_profile(account_id);

-- Web research (four stages, D-91). queries_json = approved bytes once decided; approval_id NULL before stage 2.
CREATE TABLE IF NOT EXISTS research_note(
  id INTEGER PRIMARY KEY,
  conversation_id INTEGER NOT NULL,
  account_id INTEGER NOT NULL,
  context_group_id INTEGER NOT NULL,
  approval_id TEXT,
  status TEXT NOT NULL CHECK(status IN ('proposed', 'awaiting_approval', 'searching',
                                        'synthesising', 'done', 'rejected', 'failed')),
  queries_json TEXT NOT NULL,
  reformulated_json TEXT NOT NULL DEFAULT '[]',
  content_json TEXT NOT NULL DEFAULT '""',
  citations_json TEXT NOT NULL DEFAULT '[]',
  results_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS research_note_conversation ON research_note(conversation_id);
CREATE INDEX IF NOT EXISTS research_note_approval ON research_note(approval_id);
CREATE INDEX IF NOT EXISTS research_note_account ON research_note(account_id);

-- The AI side of an AI draft; the draft itself is compose's. generation fences regeneration.
CREATE TABLE IF NOT EXISTS assist_draft(
  draft_id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL,
  conversation_id INTEGER NOT NULL,
  reply_to_message_id INTEGER,
  instruction TEXT,
  commitments_json TEXT NOT NULL DEFAULT '[]',
  facts_changed_at INTEGER,
  generation INTEGER NOT NULL DEFAULT 0,
  used_calendar INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'queued',
  last_rev INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS assist_draft_conversation ON assist_draft(conversation_id);
CREATE INDEX IF NOT EXISTS assist_draft_account ON assist_draft(account_id);

-- The owner's verdicts on grammar fixes, kept for later language advice; never leaves the
-- device. Texts are cut to their limits, never refused.
CREATE TABLE IF NOT EXISTS language_feedback(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  draft_id TEXT NOT NULL,
  finding_id TEXT NOT NULL,
  message_id INTEGER,
  rfc_message_id TEXT,
  lang TEXT,
  category TEXT,
  original TEXT NOT NULL,
  corrected TEXT NOT NULL,
  explanation TEXT,
  context TEXT NOT NULL DEFAULT '',
  verdict TEXT NOT NULL CHECK(verdict IN ('shown', 'accepted', 'dismissed', 'ignored')),
  model TEXT,
  prompt_version INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS language_feedback_finding ON language_feedback(draft_id, finding_id);
CREATE INDEX IF NOT EXISTS language_feedback_account ON language_feedback(account_id, created_at);
