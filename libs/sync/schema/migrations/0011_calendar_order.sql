ALTER TABLE calendar ADD COLUMN position INTEGER;
ALTER TABLE calendar_series ADD COLUMN master_json TEXT;
UPDATE calendar SET sync_token = NULL;
