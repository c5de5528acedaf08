-- Where each invitation or mail meeting starts and which invitation it is a version of, so
-- that the Home list reads only the rows of its window and the other versions of those.
CREATE INDEX IF NOT EXISTS extraction_invite_start ON extraction((CASE WHEN json_valid(data_json)
  THEN COALESCE(json_extract(data_json, '$.invite.startsAt'),
                json_extract(data_json, '$.meeting.when')) END))
  WHERE kind IN ('invite', 'meeting');
CREATE INDEX IF NOT EXISTS extraction_invite_uid ON extraction((CASE WHEN json_valid(data_json)
  THEN json_extract(data_json, '$.uid') END))
  WHERE kind IN ('invite', 'meeting');
