<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainForm</name>
    <message>
        <source>Home Page</source>
        <translation>首页</translation>
    </message>
    <message>
        <source>User Model Login Page</source>
        <translation>用户模式登录页</translation>
    </message>
    <message>
        <source>Devices List Page</source>
        <translation>设备列表页</translation>
    </message>
</context>
<context>
    <name>LoginSelectView</name>
    <message>
        <source>Prompt: </source>
        <translation>提示：</translation>
    </message>
    <message>
        <source>Click to Enter Administrator Model</source>
        <translation>点击进入管理员模式</translation>
    </message>
    <message>
        <source>Click to Enter User Model</source>
        <translation>点击进入用户模式</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
    <message>
        <source>The appId or appSecret isn&apos;t configured correctly, please login open platform website, create application and you will get the appId and appSecret.</source>
        <translation>appId 或 appSecret 配置不正确，请登录开放平台网站创建应用，获取 appId 和 appSecret。</translation>
    </message>
</context>
<context>
    <name>UserLoginView</name>
    <message>
        <source>Back to Home Page</source>
        <translation>返回首页</translation>
    </message>
    <message>
        <source>User Account Number</source>
        <translation>用户账号</translation>
    </message>
    <message>
        <source>User Bind</source>
        <translation>用户绑定</translation>
    </message>
    <message>
        <source>Enter the Devices List</source>
        <translation>进入设备列表</translation>
    </message>
    <message>
        <source>Please input valid mobile phone number!</source>
        <translation>请输入有效的手机号码！</translation>
    </message>
    <message>
        <source>The mobile phone number has been bound to your application, please click &quot;Enter the Devices List&quot;!</source>
        <translation>该手机号码已绑定到您的应用，请点击“进入设备列表”！</translation>
    </message>
    <message>
        <source>The mobile phone number hasn&apos;t been bound to your application, please click &quot;User Bind&quot;!</source>
        <translation>该手机号码尚未绑定到您的应用，请点击“用户绑定”！</translation>
    </message>
</context>
<context>
    <name>DevicesListView</name>
    <message>
        <source>Back to Login</source>
        <translation>返回登录</translation>
    </message>
    <message>
        <source>Signed in. The devices list is not built yet.</source>
        <translation>已登录。设备列表尚未实现。</translation>
    </message>
</context>
<context>
    <name>TokenTask</name>
    <message>
        <source>Cannot reach the Open API at %1:%2</source>
        <translation>无法连接开放平台 %1:%2</translation>
    </message>
    <message>
        <source>The Open API answered HTTP status %1</source>
        <translation>开放平台返回 HTTP 状态 %1</translation>
    </message>
    <message>
        <source>The Open API refused the request (code %1)</source>
        <translation>开放平台拒绝了请求（代码 %1）</translation>
    </message>
    <message>
        <source>The Open API&apos;s reply held no token</source>
        <translation>开放平台的回复中没有令牌</translation>
    </message>
</context>
</TS>
