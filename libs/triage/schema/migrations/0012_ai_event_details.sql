ALTER TABLE calendar_ai_event ADD COLUMN notes TEXT;
ALTER TABLE calendar_ai_event ADD COLUMN details_at INTEGER;
