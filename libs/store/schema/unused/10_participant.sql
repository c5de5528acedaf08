-- 10_participant: owned by store (the mailbox). A participant that an account erase leaves
-- unused goes in its sweep only while no message's recipients and no sent counts name it;
-- one condition per line, all of which a deleted participant meets.
id NOT IN (SELECT participant_id FROM message_recipient)
id NOT IN (SELECT participant_id FROM sent_recipient)
