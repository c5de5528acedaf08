-- 30_participant: owned by the people area. A participant that an account erase leaves
-- unused goes in its sweep only while no trim archive, contact address or sender policy
-- names it; one condition per line, all of which a deleted participant meets.
id NOT IN (SELECT participant_id FROM received_archive)
id NOT IN (SELECT participant_id FROM sent_archive)
id NOT IN (SELECT from_participant FROM sent_archive)
id NOT IN (SELECT participant_id FROM contact_address)
id NOT IN (SELECT participant_id FROM sender_policy)
