// Values fixed when the front end is built. The product's website and
// documentation addresses are set here, per installation, before building.
export const WEBSITE_URL = 'https://orvikalabs.com/zelva';
export const DOCS_URL = 'https://orvikalabs.com/zelva/docs';

// The bundle identifier shown in the settings' About section.
export const BUNDLE_ID = 'com.orvikalabs.zelva';

// The local server's fixed port, as the help page and settings show it.
export const LOCAL_SERVER_PORT = 4096;
