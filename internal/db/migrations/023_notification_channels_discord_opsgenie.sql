-- Discord and Opsgenie join the notification channel types.

ALTER TABLE notification_configs DROP CONSTRAINT IF EXISTS notification_configs_channel_check;
ALTER TABLE notification_configs ADD CONSTRAINT notification_configs_channel_check
    CHECK (channel IN ('email', 'slack', 'pagerduty', 'webhook', 'teams', 'discord', 'opsgenie'));
