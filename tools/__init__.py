"""Model-writing, fixture and inspection tools of zav_sdk, kept apart from the runtime."""
